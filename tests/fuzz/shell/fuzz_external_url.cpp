// Feeds arbitrary text to the vetting of links the page asks the shell to open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_require.hpp"
#include "shell/desktop/external_links.hpp"
#include "url/url.hpp"

namespace {

constexpr std::string_view kSupport = "help@desk.example";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!shell::external_url_allowed(text, kSupport)) return 0;
  // Whatever passes is a web link without credentials or a one-line mail link to the
  // support address.
  auto link = url::parse(text);
  require(link.has_value());
  const auto scheme = link->scheme();
  if (scheme == "mailto") {
    require(link->pathname() == kSupport && !link->has_host() && !link->has_fragment());
    for (unsigned char c : text) require(c >= 0x20 && c != 0x7f);
  } else {
    require((scheme == "http" || scheme == "https") && !link->has_credentials());
  }
  return 0;
}
