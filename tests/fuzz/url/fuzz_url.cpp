// Parses arbitrary bytes alone and against a fixed base, checks that every
// serialisation parses back to itself, and runs the form decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

void check_stable(const url::Url& parsed) {
  const std::string href = parsed.href();
  const auto again = url::parse(href);
  if (!again || again->href() != href) std::abort();
  // The components must agree with the serialisation.
  if (href.rfind(parsed.protocol(), 0) != 0) std::abort();
  if (parsed.has_fragment() && href.find('#') == std::string::npos) std::abort();
  if (parsed.has_query() && href.find('?') == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto base = url::parse("https://user:pw@example.com:8080/dir/file?q=1#f");

  if (const auto alone = url::parse(input)) check_stable(*alone);
  if (const auto relative = url::parse(input, &*base)) check_stable(*relative);
  if (const auto file_relative = url::parse(input, "file:///C:/dir/")) check_stable(*file_relative);

  for (const auto& [name, value] : url::parse_urlencoded(input)) {
    (void)name;
    (void)value;
  }
  return 0;
}
