// UTF-8 helpers shared by the parser, the host parser and the form decoder.
#pragma once

#include <string>
#include <string_view>

namespace url::detail {

// Decodes as the Encoding Standard's UTF-8 decoder does and re-encodes:
// every ill-formed subsequence (including encoded surrogates and overlong
// forms) becomes U+FFFD. A leading byte order mark is kept.
std::string sanitize_utf8(std::string_view input);

// Decodes well-formed UTF-8 (as produced by sanitize_utf8) into code points.
std::u32string decode_utf8(std::string_view input);

void append_utf8(std::string& out, char32_t cp);

}  // namespace url::detail
