// application/x-www-form-urlencoded parsing.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/url.hpp"
#include "url/utf8.hpp"

namespace url {

namespace {

// "+" becomes a space before percent-decoding, so an encoded "%2B" survives as a literal plus:
// "a+b%2Bc" gives "a b+c". Ill-formed UTF-8 after decoding becomes U+FFFD.
std::string decode_form_component(std::string_view text) {
  std::string replaced(text);
  for (char& c : replaced) {
    if (c == '+') c = ' ';
  }
  return detail::sanitize_utf8(percent_decode(replaced));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> output;
  std::size_t start = 0;
  // The "<=" bound lets the piece after the last "&" be read; when start reaches the end, the
  // piece is empty and skipped. For example, "a=1&&b" gives ("a","1") and ("b",""), and "x=1=2"
  // splits only at the first "=", giving ("x","1=2").
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view sequence = input.substr(start, end - start);
    start = end + 1;
    if (sequence.empty()) continue;
    const std::size_t eq = sequence.find('=');
    const std::string_view name = sequence.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
    output.emplace_back(decode_form_component(name), decode_form_component(value));
  }
  return output;
}

}  // namespace url
