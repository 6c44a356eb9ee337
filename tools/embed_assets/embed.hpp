#pragma once
// The pieces of the asset embedding tool that are worth testing on their own: how a file
// becomes a stored brotli stream, its script hash, the inline scripts of a page, and how
// bytes are written as C++ source.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace embed {

// Window and quality of every compressed entry.
inline constexpr int kQuality = 11;
inline constexpr int kWindowBits = 22;

// A brotli stream (window kWindowBits) that holds the bytes as uncompressed meta-blocks:
// one per 16 MiB, then an empty last meta-block. For files up to 64 KiB it is exactly
// four bytes longer than the file.
std::vector<std::uint8_t> uncompressed_stream(std::span<const std::uint8_t> bytes);

// The stream an entry stores: brotli at kQuality/kWindowBits when that is smaller than
// the file, otherwise uncompressed_stream.
std::vector<std::uint8_t> stored_stream(std::span<const std::uint8_t> bytes);

// "'sha256-<standard base64>'" of the bytes.
std::string csp_hash(std::string_view bytes);

// Text content of every <script> element without a src attribute, as a browser sees it
// (line breaks normalised to "\n", NUL as U+FFFD). Comments and the content of the other
// raw-text elements are skipped.
std::vector<std::string> inline_scripts(std::string_view html);

// The bytes as adjacent C++ string literals, one every `line_bytes` input bytes.
std::string cpp_string_literal(std::string_view bytes, std::size_t line_bytes = 4096);

}  // namespace embed
