// Domain to ASCII: UTS #46 ToASCII with the options URLs call it with
// (CheckHyphens off, CheckBidi and CheckJoiners on, nontransitional
// processing; STD3 rules and DNS length checks only when strict), then the
// forbidden domain code points. ICU encodes and decodes no label past a length
// of its own; without the DNS length checks a label has no limit, so such labels
// get ICU's mapping and checks and our own Punycode.
#include <unicode/uidna.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "url/host.hpp"
#include "url/punycode.hpp"
#include "url/url.hpp"
#include "url/utf8.hpp"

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
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// ICU reports what it checks as flags; these belong to the checks that
// CheckHyphens and VerifyDnsLength turn off.
constexpr std::uint32_t kHyphenErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// One converter per option set, made once; ICU's converters are immutable and may
// be shared between threads.
const UIDNA* converter(bool be_strict) {
  auto open = [](std::uint32_t options) -> const UIDNA* {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(options, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  };
  constexpr std::uint32_t kOptions =
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  static const UIDNA* const lenient = open(kOptions);
  static const UIDNA* const strict = open(kOptions | UIDNA_USE_STD3_RULES);
  return be_strict ? strict : lenient;
}

using Convert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

struct Converted {
  UErrorCode status = U_ZERO_ERROR;
  std::uint32_t errors = 0;  // only those that fail a URL
};

// Appends one conversion of `input` to `out`. `room` is a first guess at the size; the
// error flags are complete even when the output did not fit, so only an answer that
// will be used is converted a second time, at the size ICU asked for.
Converted append_converted(Convert convert, const UIDNA* idna, std::string_view input, bool be_strict, std::size_t room,
                           std::string& out) {
  if (input.size() > INT32_MAX / 4) return {U_INPUT_TOO_LONG_ERROR, 0};
  const std::size_t at = out.size();
  for (int attempt = 0;; ++attempt) {
    out.resize(at + room);
    Converted result;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = convert(idna, input.data(), static_cast<int32_t>(input.size()), out.data() + at,
                                   static_cast<int32_t>(room), &info, &result.status);
    result.errors = info.errors & ~kHyphenErrors;
    if (!be_strict) result.errors &= ~kLengthErrors;
    if (result.status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && result.errors == 0 && length > 0) {
      room = static_cast<std::size_t>(length);
      continue;
    }
    out.resize(U_SUCCESS(result.status) ? at + static_cast<std::size_t>(length) : at);
    return result;
  }
}

// ICU holds every label of a name with a right-to-left label to the Bidi rule, so
// "1.\u064A" fails on its "1"; each label that passes the rule on its own
// (right-to-left ones included) is accepted, as browsers do.
bool labels_pass_alone(Convert convert, const UIDNA* idna, std::string_view labels, bool be_strict) {
  std::string scratch;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = labels.find('.', start);
    const std::string_view label = labels.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!label.empty()) {
      scratch.clear();
      const Converted checked = append_converted(convert, idna, label, be_strict, label.size() + 64, scratch);
      if (U_FAILURE(checked.status) || checked.errors != 0) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// An "xn--" label that ICU reports as bad Punycode because of its length: decoded
// here, then what it stands for must be a label ToUnicode leaves as it is (mapped,
// normalised, allowed, Bidi and joiners checked), not ASCII only, with no full stop.
bool append_long_ace_label(const UIDNA* idna, std::string_view label, std::string& out) {
  // Mapping an ASCII label lower-cases it, before it is decoded.
  std::string lower(label);
  for (char& c : lower) c = ascii_lower(c);
  const auto decoded = detail::decode_punycode(std::string_view(lower).substr(4));
  if (!decoded || decoded->empty()) return false;
  std::string unicode;
  bool only_ascii = true;
  for (const char32_t cp : *decoded) {
    if (cp == U'.') return false;
    only_ascii = only_ascii && cp < 0x80;
    detail::append_utf8(unicode, cp);
  }
  if (only_ascii || starts_with_ace_prefix(unicode)) return false;
  std::string checked;
  const Converted mapped =
      append_converted(uidna_nameToUnicodeUTF8, idna, unicode, false, unicode.size() + 64, checked);
  if (U_FAILURE(mapped.status) || mapped.errors != 0 || checked != unicode) return false;
  out += lower;
  return true;
}

// Appends `piece` converted: ICU's own answer where it gives one, else (a label longer
// than ICU agrees to encode) ICU's mapping and checks with our own Punycode step.
bool append_piece(const UIDNA* idna, std::string_view piece, bool be_strict, std::string& out) {
  const std::size_t at = out.size();
  // Strict names longer than the DNS limit fail anyway, so their room never grows.
  const std::size_t room = be_strict ? std::max<std::size_t>(2 * piece.size() + 64, 256) : 2 * piece.size() + 64;
  const Converted ascii = append_converted(uidna_nameToASCII_UTF8, idna, piece, be_strict, room, out);
  if (U_SUCCESS(ascii.status)) {
    if (ascii.errors == 0) return true;
    if ((ascii.errors & UIDNA_ERROR_PUNYCODE) != 0 && !be_strict && is_ascii(piece) && starts_with_ace_prefix(piece)) {
      out.resize(at);
      return append_long_ace_label(idna, piece, out);
    }
    return ascii.errors == UIDNA_ERROR_BIDI &&
           labels_pass_alone(uidna_labelToASCII_UTF8, idna, std::string_view(out).substr(at), be_strict);
  }
  if (ascii.status != U_INPUT_TOO_LONG_ERROR || be_strict) return false;

  // Without VerifyDnsLength a label has no length limit; ToUnicode maps and checks
  // exactly as ToASCII does, short of the Punycode step.
  std::string unicode;
  const Converted mapped =
      append_converted(uidna_nameToUnicodeUTF8, idna, piece, be_strict, piece.size() + 64, unicode);
  if (U_FAILURE(mapped.status)) return false;
  if (mapped.errors != 0 &&
      !(mapped.errors == UIDNA_ERROR_BIDI && labels_pass_alone(uidna_labelToUnicodeUTF8, idna, unicode, be_strict))) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = unicode.find('.', start);
    const std::string_view label =
        std::string_view(unicode).substr(start, dot == std::string::npos ? dot : dot - start);
    if (is_ascii(label)) {
      out += label;
    } else {
      out += "xn--";
      if (!detail::append_punycode(detail::decode_utf8(label), out)) return false;
    }
    if (dot == std::string::npos) return true;
    out.push_back('.');
    start = dot + 1;
  }
}

std::optional<std::string> uts46_to_ascii(std::string_view domain, bool be_strict) {
  const UIDNA* idna = converter(be_strict);
  if (idna == nullptr) return std::nullopt;
  std::string out;
  if (be_strict) {
    if (!append_piece(idna, domain, true, out)) return std::nullopt;
    return out;
  }
  // Mapping and the checks never reach across a full stop, so each piece between
  // full stops is converted alone: the first bad label ends the work, a long name
  // never goes through ICU twice, and one long label stays one label's problem.
  out.reserve(domain.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view piece = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!piece.empty() && !append_piece(idna, piece, false, out)) return std::nullopt;
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    start = dot + 1;
  }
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
