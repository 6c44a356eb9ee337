#pragma once
// The page's files, embedded at build time as brotli streams, and how a request of the
// application's own origin is answered from them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework {

struct AssetEntry {
  std::string_view key;                // path in the page folder with a leading "/"
  std::span<const std::uint8_t> data;  // one complete brotli stream
};

struct InlineHashes {
  std::string_view page_key;                 // an ".html" key
  std::span<const std::string_view> hashes;  // "'sha256-…'" of its inline scripts
};

class AssetTable {
 public:
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes,
             std::span<const InlineHashes> inline_hashes)
      : entries_(entries), script_hashes_(script_hashes), inline_hashes_(inline_hashes) {}

  // Decompressed bytes, or nullopt when the key is absent or the stream is corrupt.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }  // stored order
  // The page's inline-script hashes followed by the script hashes of every ".js" entry.
  std::vector<std::string> hashes(std::string_view page_key) const;
  bool contains(std::string_view key) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
  std::span<const InlineHashes> inline_hashes_;
};

struct AssetResponse {
  std::string key;  // the entry that answered
  std::string mime;
  std::vector<std::uint8_t> body;
  std::optional<std::string> csp;  // Content-Security-Policy header value, pages only
};

// Answers one request path of the asset origin; nullopt when nothing serves it.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view configured_csp,
                                         std::string_view request_path);

// Decodes one brotli stream; nullopt when it is not a complete valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// Attribute values in a page that serving replaces by a fresh nonce per response:
// <script nonce="__ORVEL_SCRIPT_NONCE__">, <style nonce="__ORVEL_STYLE_NONCE__">.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ORVEL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ORVEL_STYLE_NONCE__";

// Largest output brotli_decode accepts; a stream that would grow past it is refused
// instead of exhausting memory.
inline constexpr std::size_t kMaxDecodedAssetSize = std::size_t{256} << 20;

// Same as above with an explicit output limit.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream, std::size_t max_output);

// The request path reduced to a table key: one trailing "/" dropped, percent-decoded
// (invalid UTF-8 replaced), one leading "/" dropped, empty meaning "index.html", and a
// leading "/" put back.
std::string asset_key_for_path(std::string_view request_path);

// Content type of an asset: by extension for text formats, from the bytes for images and
// fonts, "application/octet-stream" otherwise.
std::string asset_content_type(std::string_view key, std::span<const std::uint8_t> body);

}  // namespace framework
