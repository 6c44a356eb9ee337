// Domain to ASCII. UTS #46 processing is libidn2's (non-transitional); around
// it sit the parts of the URL Standard's algorithm that libidn2 does not do
// the way the standard wants (no DNS length limits, hyphens anywhere, the
// forbidden domain code points).
#include <idn2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "url/host.hpp"
#include "url/url.hpp"

namespace url {

namespace {

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

std::optional<std::string> idn2_lookup(const std::string& input, bool be_strict) {
  int flags = IDN2_NONTRANSITIONAL;
  if (be_strict) flags |= IDN2_USE_STD3_ASCII_RULES;
  char* output = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &output, flags);
  if (rc != IDN2_OK) {
    std::free(output);
    return std::nullopt;
  }
  std::string result(output);
  std::free(output);
  return result;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  // A domain that is plain ASCII without "xn--" labels maps to its lower-case
  // form under UTS #46 with these options: no label can fail.
  std::string result;
  bool fast = is_ascii(domain) && !be_strict;
  if (fast) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = domain.find('.', start);
      const std::string_view label = domain.substr(start, dot == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : dot - start);
      if (starts_with_ace_prefix(label)) fast = false;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  if (fast) {
    result = ascii_lowercase(domain);
  } else {
    auto mapped = idn2_lookup(std::string(domain), be_strict);
    if (!mapped) return std::nullopt;
    result = std::move(*mapped);
  }
  if (result.empty()) return std::nullopt;
  for (const char c : result) {
    if (detail::is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

}  // namespace url
