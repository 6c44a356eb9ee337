// Domain to ASCII. UTS #46 processing is libidn2's (non-transitional); around
// it sit the parts that libidn2 does not do the way URLs need: no DNS length
// limits and hyphens anywhere for ASCII labels, and the forbidden domain code
// points. With be_strict, libidn2's own limits and STD3 rules apply as they
// are.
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

struct Lookup {
  int rc = IDN2_OK;
  std::string output;
};

Lookup idn2_lookup(const std::string& input, bool be_strict) {
  int flags = IDN2_NONTRANSITIONAL;
  if (be_strict) flags |= IDN2_USE_STD3_ASCII_RULES;
  char* output = nullptr;
  Lookup result;
  result.rc = idn2_to_ascii_8z(input.c_str(), &output, flags);
  if (result.rc == IDN2_OK && output != nullptr) result.output = output;
  std::free(output);
  return result;
}

// libidn2 refuses what these options allow: labels longer than DNS permits
// and hyphens at the start, the end, or in the third and fourth positions.
bool is_strictness_error(int rc) {
  return rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_TOO_BIG_LABEL || rc == IDN2_2HYPHEN ||
         rc == IDN2_HYPHEN_STARTEND;
}

// Label by label: plain ASCII labels are lower-cased here (their mapping is
// exactly that), the others go through libidn2 on their own, so that a long
// domain or a hyphenated ASCII label no longer fails the whole name.
std::optional<std::string> lookup_by_label(std::string_view domain) {
  // The ideographic and fullwidth full stops separate labels as "." does.
  std::string dotted;
  dotted.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const std::string_view rest = domain.substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
        rest.starts_with("\xEF\xBD\xA1")) {
      dotted.push_back('.');
      i += 2;
    } else {
      dotted.push_back(domain[i]);
    }
  }
  std::string result;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = dotted.find('.', start);
    const std::string label =
        dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) {
      // Empty labels stay empty.
    } else if (is_ascii(label) && !starts_with_ace_prefix(label)) {
      result += ascii_lowercase(label);
    } else {
      const Lookup mapped = idn2_lookup(label, false);
      if (mapped.rc != IDN2_OK) return std::nullopt;
      result += mapped.output;
    }
    if (dot == std::string::npos) break;
    result.push_back('.');
    start = dot + 1;
  }
  return result;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  // libidn2 reads C strings: a NUL would cut the name short and hide the rest
  // from every check. U+0000 is a forbidden domain code point anyway.
  if (domain.find('\0') != std::string_view::npos) return std::nullopt;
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
    Lookup mapped = idn2_lookup(std::string(domain), be_strict);
    if (mapped.rc == IDN2_OK) {
      result = std::move(mapped.output);
    } else if (!be_strict && is_strictness_error(mapped.rc)) {
      auto by_label = lookup_by_label(domain);
      if (!by_label) return std::nullopt;
      result = std::move(*by_label);
    } else {
      return std::nullopt;
    }
  }
  if (result.empty()) return std::nullopt;
  for (const char c : result) {
    if (detail::is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

}  // namespace url
