#pragma once
// UTF-8 checks shared by every reader of untrusted bytes (page requests, log tails,
// signature texts, URLs).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Decodes as the Encoding Standard's UTF-8 decoder does and re-encodes: every
// ill-formed subsequence (its maximal valid prefix, encoded surrogates and overlong
// forms included) becomes one U+FFFD; the byte that broke it starts the next sequence.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed sequence at the start of `bytes` (1 for ASCII), or 0 when
// it is ill-formed or cut short: for scanners that walk the text themselves.
std::size_t utf8_sequence_length(std::string_view bytes);

// The code point of the well-formed sequence at the start of `bytes` and the sequence's
// length; nullopt where utf8_sequence_length is 0.
struct Utf8CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};
std::optional<Utf8CodePoint> utf8_code_point(std::string_view bytes);

}  // namespace text
