/*
 * Produces byte payloads and source text for embedding: Brotli streams, Content-Security-Policy
 * hashes of inline scripts, and C++ string literals. stored_stream compresses with the Brotli
 * library and falls back to uncompressed_stream, which builds a Brotli stream of uncompressed
 * meta-blocks by hand through BitWriter. inline_scripts scans HTML for script elements without a
 * src attribute, skipping comments and the bodies of raw-text elements, and returns their text
 * with line endings normalised. csp_hash turns bytes into a quoted sha256 source expression.
 */
#include "embed.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace embed {

namespace {

// Brotli packs its header fields least significant bit first.
class BitWriter {
 public:
  // Appends the low count bits of value, least significant first. A new zero byte is started
  // whenever the previous one is full, so bits never set stay zero. Example: bits(3, 5) on an
  // empty writer gives the byte 0b101 with used_ at 3.
  void bits(unsigned count, std::uint64_t value) {
    for (unsigned i = 0; i < count; ++i) {
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1U) out_.back() = static_cast<std::uint8_t>(out_.back() | (1U << used_));
      used_ = (used_ + 1) % 8;
    }
  }
  // The rest of the current byte stays as zero padding, and the next bit starts a fresh byte.
  void align() { used_ = 0; }
  // Raw bytes always start on a byte boundary, and used_ is 0 afterwards, so the next bit opens a
  // new byte after them.
  void bytes(std::span<const std::uint8_t> data) {
    align();
    out_.insert(out_.end(), data.begin(), data.end());
  }
  // Moves the buffer out, so it is called once, when the stream is complete.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  unsigned used_ = 0;  // bits used in the last byte; 0 means the next bit starts a byte
};

// ASCII only and independent of the C locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// The five characters listed here; vertical tab is not among them.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Finds "</name" followed by a character that ends a tag name, case-insensitively.
std::size_t find_end_tag(std::string_view html, std::string_view name, std::size_t from) {
  // name must already be lower case, because only the HTML side is lowered before comparing.
  for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 1)) {
    std::size_t j = i + 2;
    // If the name cannot fit after this "</", it cannot fit after any later one either, so the
    // search ends.
    if (j + name.size() > html.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t k = 0; k < name.size(); ++k) {
      if (ascii_lower(html[j + k]) != name[k]) {
        same = false;
        break;
      }
    }
    if (!same) continue;
    std::size_t after = j + name.size();
    // A match at the very end of the input also counts.
    if (after == html.size()) return i;
    char c = html[after];
    // Example: for script, "</SCRIPT>" and "</script " match, but "</scripts>" does not.
    if (is_html_space(c) || c == '/' || c == '>') return i;
  }
  return std::string_view::npos;
}

std::string normalise_script_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // CR LF and a lone CR each become one LF; "a\r\nb\rc" becomes "a\nb\nc".
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      out.append("\xEF\xBF\xBD");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> uncompressed_stream(std::span<const std::uint8_t> bytes) {
  // A meta-block holds at most 2^24 bytes, the most a six-nibble MLEN - 1 field can describe.
  constexpr std::size_t kMaxMetaBlock = std::size_t{1} << 24;
  BitWriter w;
  // WBITS: 1, then (window - 17) in three bits.
  w.bits(4, ((kWindowBits - 17) << 1) | 1);
  // Empty input skips the loop and yields only the header and an empty last block.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kMaxMetaBlock) {
    std::size_t length = std::min(kMaxMetaBlock, bytes.size() - offset);
    // The length field must use the fewest nibbles that hold MLEN - 1.
    unsigned nibbles = 4;
    // Example: 70000 bytes give MLEN - 1 = 69999, which is at least 65536, so five nibbles,
    // MNIBBLES = 1 and a 20-bit field.
    if (length - 1 >= (std::size_t{1} << 16)) nibbles = 5;
    if (length - 1 >= (std::size_t{1} << 20)) nibbles = 6;
    // Data blocks are marked not last because an uncompressed meta-block cannot be the last one; a
    // final empty block ends the stream.
    w.bits(1, 0);            // ISLAST
    w.bits(2, nibbles - 4);  // MNIBBLES
    w.bits(nibbles * 4, length - 1);
    w.bits(1, 1);  // ISUNCOMPRESSED
    // The data starts at the next byte boundary, and the bits left in the current byte stay zero
    // as padding.
    w.bytes(bytes.subspan(offset, length));
  }
  w.bits(1, 1);  // ISLAST
  w.bits(1, 1);  // ISLASTEMPTY
  return w.take();
}

std::vector<std::uint8_t> stored_stream(std::span<const std::uint8_t> bytes) {
  // Sized at the library's worst-case bound plus slack. size is in-out: the capacity goes in and
  // the written length comes out.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size,
                            out.data()) == BROTLI_FALSE) {
    throw std::runtime_error("brotli compression failed");
  }
  // If compression did not shrink the data, the hand-built uncompressed stream is returned
  // instead.
  if (size >= bytes.size()) return uncompressed_stream(bytes);
  out.resize(size);
  return out;
}

std::string csp_hash(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  // digest_size is filled in by EVP_Digest and is 32 for SHA-256.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  // Room for the base64 of the largest digest plus the NUL that EVP_EncodeBlock writes. The
  // returned n excludes that NUL, so a 32-byte digest gives 44 characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  // Raw-text elements: their bodies are skipped up to the matching end tag, so markup inside them
  // is never read as tags.
  static constexpr std::string_view kRawText[] = {"script", "style",   "textarea", "title",    "xmp",
                                                  "iframe", "noembed", "noframes", "noscript", "plaintext"};
  std::vector<std::string> scripts;
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    // An unterminated comment hides the rest of the input, so the scan stops.
    if (html.substr(lt, 4) == "<!--") {
      std::size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    std::size_t j = lt + 1;
    bool closing = false;
    if (j < n && html[j] == '/') {
      closing = true;
      ++j;
    }
    // A '<' not followed by a letter, after an optional '/', is plain text, and scanning resumes
    // just past it.
    if (j >= n || !is_alpha(html[j])) {
      i = lt + 1;
      continue;
    }
    std::string name;
    while (j < n && !is_html_space(html[j]) && html[j] != '/' && html[j] != '>') name.push_back(ascii_lower(html[j++]));

    // Attributes, up to the ">" that closes the tag; quoted values may hold ">".
    bool has_src = false;
    bool closed = false;
    while (j < n) {
      while (j < n && (is_html_space(html[j]) || html[j] == '/')) ++j;
      if (j >= n) break;
      if (html[j] == '>') {
        closed = true;
        ++j;
        break;
      }
      std::string attr;
      attr.push_back(ascii_lower(html[j++]));  // a name may begin with "="
      while (j < n && !is_html_space(html[j]) && html[j] != '/' && html[j] != '>' && html[j] != '=') {
        attr.push_back(ascii_lower(html[j++]));
      }
      std::size_t k = j;
      while (k < n && is_html_space(html[k])) ++k;
      // A value is consumed only after '='; a bare attribute leaves j at the end of its name.
      if (k < n && html[k] == '=') {
        ++k;
        while (k < n && is_html_space(html[k])) ++k;
        if (k < n && (html[k] == '"' || html[k] == '\'')) {
          // An unclosed quote runs to the end of the input, so the tag is never closed and the
          // scan stops below.
          std::size_t close = html.find(html[k], k + 1);
          k = (close == std::string_view::npos) ? n : close + 1;
        } else {
          while (k < n && !is_html_space(html[k]) && html[k] != '>') ++k;
        }
        j = k;
      }
      // src counts even when it has no value.
      if (attr == "src") has_src = true;
    }
    if (!closed) break;  // a tag cut off by the end of the file is no element
    i = j;
    // Closing tags only advance the scan.
    if (closing) continue;
    if (std::find(std::begin(kRawText), std::end(kRawText), name) == std::end(kRawText)) continue;

    // plaintext has no end tag and takes the rest of the input.
    std::size_t end = name == "plaintext" ? std::string_view::npos : find_end_tag(html, name, j);
    // The content runs from just after the start tag's '>' to the '<' of its end tag, or to the
    // end of the input.
    std::string_view content = html.substr(j, end == std::string_view::npos ? n - j : end - j);
    // Only inline scripts are kept; the bodies of external scripts and of other raw-text elements
    // are still skipped.
    if (name == "script" && !has_src) scripts.push_back(normalise_script_text(content));
    if (end == std::string_view::npos) break;
    // Resuming at the end tag lets the loop consume it as an ordinary closing tag.
    i = end;
  }
  return scripts;
}

// Emits one quoted literal and starts a new adjacent literal after every line_bytes input bytes.
// The break is inserted before a byte, so no empty literal trails at the end.
std::string cpp_string_literal(std::string_view bytes, std::size_t line_bytes) {
  std::string out;
  out.reserve(bytes.size() * 2 + 16);
  out.push_back('"');
  std::size_t in_line = 0;
  for (char ch : bytes) {
    if (in_line == line_bytes) {
      out.append("\"\n\"");
      in_line = 0;
    }
    ++in_line;
    auto c = static_cast<unsigned char>(ch);
    // Printable ASCII stays readable; everything else is a three-digit octal escape, which
    // cannot swallow a digit that follows it.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      // Example: byte 0x0A becomes \012 and 0xFF becomes \377.
      out.push_back(static_cast<char>('0' + ((c >> 6) & 7)));
      out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (c & 7)));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace embed
