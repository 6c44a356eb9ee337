// Domain to ASCII: UTS #46 ToASCII with the options URLs call it with
// (CheckHyphens off, CheckBidi and CheckJoiners on, nontransitional
// processing; STD3 rules and DNS length checks only when strict), then the
// forbidden domain code points.
#include <unicode/uidna.h>

#include <climits>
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

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// ICU reports what it checks as flags; these belong to the checks that
// CheckHyphens and VerifyDnsLength turn off.
constexpr std::uint32_t kHyphenErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                        UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kLengthErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// One converter per option set, made once; ICU's converters are immutable and may
// be shared between threads.
const UIDNA* converter(bool be_strict) {
  auto open = [](std::uint32_t options) -> const UIDNA* {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(options, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  };
  constexpr std::uint32_t kOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                     UIDNA_NONTRANSITIONAL_TO_UNICODE;
  static const UIDNA* const lenient = open(kOptions);
  static const UIDNA* const strict = open(kOptions | UIDNA_USE_STD3_RULES);
  return be_strict ? strict : lenient;
}

using Convert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

struct Converted {
  std::string ascii;
  std::uint32_t errors = 0;
};

std::optional<Converted> run(Convert convert, const UIDNA* idna, std::string_view input, bool be_strict) {
  if (input.size() > INT32_MAX / 4) return std::nullopt;
  // Mapping can lengthen a name; ask again with the size ICU says it needs.
  std::string out(input.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = convert(idna, input.data(), static_cast<int32_t>(input.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    std::uint32_t errors = info.errors & ~kHyphenErrors;
    if (!be_strict) errors &= ~kLengthErrors;
    return Converted{std::move(out), errors};
  }
  return std::nullopt;
}

std::optional<std::string> uts46_to_ascii(std::string_view domain, bool be_strict) {
  const UIDNA* idna = converter(be_strict);
  if (idna == nullptr) return std::nullopt;
  auto name = run(uidna_nameToASCII_UTF8, idna, domain, be_strict);
  if (!name) return std::nullopt;
  if (name->errors == UIDNA_ERROR_BIDI) {
    // ICU holds every label of a name with a right-to-left label to the Bidi
    // rule, so "1.\u064A" fails on its "1"; each label that passes the rule on
    // its own (right-to-left ones included) is accepted, as browsers do.
    std::size_t start = 0;
    const std::string& ascii = name->ascii;
    for (;;) {
      const std::size_t dot = ascii.find('.', start);
      const std::string_view label =
          std::string_view(ascii).substr(start, dot == std::string::npos ? dot : dot - start);
      if (!label.empty()) {
        const auto checked = run(uidna_labelToASCII_UTF8, idna, label, be_strict);
        if (!checked || checked->errors != 0) return std::nullopt;
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return std::move(name->ascii);
  }
  if (name->errors != 0) return std::nullopt;
  return std::move(name->ascii);
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string result;
  // A plain ASCII name without "xn--" labels maps to its lower-case form: no
  // label of it can fail.
  bool plain = !be_strict && is_ascii(domain);
  if (plain) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = domain.find('.', start);
      if (starts_with_ace_prefix(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
        plain = false;
        break;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  if (plain) {
    result.assign(domain);
    for (char& c : result) c = ascii_lower(c);
  } else {
    auto mapped = uts46_to_ascii(domain, be_strict);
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
