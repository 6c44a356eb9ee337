#include "text/utf8.hpp"

namespace text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid sequence at the start of `in` (0 when the first byte is invalid
// on its own), or, when the sequence is broken or cut short, the length of its
// maximal valid prefix as a negative number.
long sequence_at(std::string_view in) {
  const auto b0 = static_cast<unsigned char>(in[0]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  std::size_t have = 1;
  while (have < need && have < in.size()) {
    const auto b = static_cast<unsigned char>(in[have]);
    const bool ok = have == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) break;
    ++have;
  }
  return have == need ? static_cast<long>(need) : -static_cast<long>(have);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Runs of ASCII are the common case; copy them in one go.
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    if (ascii > 0) {
      out.append(bytes.substr(0, ascii));
      bytes.remove_prefix(ascii);
      continue;
    }
    long n = sequence_at(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out += kReplacement;
      bytes.remove_prefix(n == 0 ? 1 : static_cast<std::size_t>(-n));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = sequence_at(bytes);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const long n = sequence_at(bytes);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<Utf8CodePoint> utf8_code_point(std::string_view bytes) {
  const std::size_t length = utf8_sequence_length(bytes);
  if (length == 0) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  // The lead byte keeps 7, 5, 4 or 3 bits; every continuation byte adds 6.
  constexpr unsigned char kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = lead & kLeadBits[length - 1];
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return Utf8CodePoint{value, length};
}

}  // namespace text
