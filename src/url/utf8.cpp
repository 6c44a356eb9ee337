/*
 * Encodes one code point as UTF-8, forwards lossy sanitising to text::utf8_lossy, and decodes
 * UTF-8 into code points. decode_utf8 relies on well-formed input, such as sanitize_utf8's output.
 * It takes each sequence's length from its lead byte and keeps the low six bits of each following
 * byte, without checking them.
 */
#include "url/utf8.hpp"

#include "text/utf8.hpp"

namespace url::detail {

// The code point's range picks one to four bytes, e.g. U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then
// 0x80|(0xE9&0x3F)=0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitize_utf8(std::string_view input) { return text::utf8_lossy(input); }

std::u32string decode_utf8(std::string_view input) {
  std::u32string out;
  out.reserve(input.size());
  std::size_t i = 0;
  const std::size_t n = input.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(input[i]);
    char32_t cp = 0;
    std::size_t len = 1;
    // The lead byte sets the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four.
    if (b < 0x80) {
      cp = b;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      len = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      len = 3;
    } else {
      cp = b & 0x07;
      len = 4;
    }
    // A sequence cut off by the end of the input adds one U+FFFD and ends decoding, e.g.
    // "\xE2\x82" gives just U+FFFD.
    if (i + len > n) {
      out.push_back(0xFFFD);
      break;
    }
    for (std::size_t k = 1; k < len; ++k) {
      // Each continuation byte shifts in six bits, e.g. E2 82 AC: 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (static_cast<unsigned char>(input[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace url::detail
