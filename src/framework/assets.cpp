/*
 * Answers requests of the application's own origin from brotli-compressed entries. serve_asset
 * turns the path into a key, tries fallback keys, decodes the entry and picks a content type from
 * its extension or leading bytes. HTML pages are also read as text: nonce placeholders get fresh
 * random values, and the configured Content-Security-Policy is parsed, extended with those nonces
 * and the table's script hashes, then serialised into the response.
 */
#include "framework/assets.hpp"

#include "text/utf8.hpp"

#include <brotli/decode.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace framework {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_csp_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as URLs do it: "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The '%' needs two characters after it: "%4" at the end, or "%zz", is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A nonce is the decimal form of 64 bits from the system's entropy source. Without
// entropy there is no nonce worth sending, so the page is not served at all.
std::optional<std::string> fresh_nonce() {
  std::array<unsigned char, 8> bytes{};
  // getentropy either fills all 8 bytes or fails; on failure the caller refuses the page.
  if (getentropy(bytes.data(), bytes.size()) != 0) return std::nullopt;
  std::uint64_t value = 0;
  // The 8 bytes become one 64-bit value, and its decimal text of up to 20 digits is the nonce.
  std::memcpy(&value, bytes.data(), bytes.size());
  return std::to_string(value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching resumes after the inserted text, so that text is not searched again.
    pos += to.size();
  }
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on ';' and then on CSP whitespace: the first token names the directive and later ones are
// its sources, while segments with no token are dropped. Example: "default-src 'self';; img-src
// data: blob:" gives default-src ['self'] and img-src [data:, blob:].
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    Directive d;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && is_csp_space(part[i])) ++i;
      std::size_t j = i;
      while (j < part.size() && !is_csp_space(part[j])) ++j;
      if (j > i) {
        if (d.name.empty()) {
          d.name.assign(part.substr(i, j - i));
        } else {
          d.sources.emplace_back(part.substr(i, j - i));
        }
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    start = end + 1;
  }
  return out;
}

// Directive names compare ASCII-case-insensitively, and a missing directive is appended at the
// end. 'self' goes to the front unless already present, and the new sources follow the existing
// ones. Adding no sources leaves the policy unchanged and creates no directive.
void add_sources(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return iequals(d.name, name); });
  if (it == policy.end()) {
    policy.push_back(Directive{std::string(name), {}});
    it = std::prev(policy.end());
  }
  bool has_self =
      std::any_of(it->sources.begin(), it->sources.end(), [](const std::string& s) { return iequals(s, "'self'"); });
  if (!has_self) it->sources.insert(it->sources.begin(), "'self'");
  it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

std::string serialize_policy(const std::vector<Directive>& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Returns false when the body is too short to hold the magic at that offset, so short bodies are
// never read out of range.
bool starts_with_bytes(std::span<const std::uint8_t> body, std::string_view magic, std::size_t offset = 0) {
  if (body.size() < offset + magic.size()) return false;
  return std::memcmp(body.data() + offset, magic.data(), magic.size()) == 0;
}

using namespace std::string_view_literals;

}  // namespace

// ------------------------------------------------------------------------ decoding

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  return brotli_decode(stream, kMaxDecodedAssetSize);
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream, std::size_t max_output) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  // Output is taken from the decoder's own window piece by piece, so memory follows
  // what the stream really produces and stops at the limit, whatever its header claims.
  out.reserve(std::min(max_output, stream.size() * 4));
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    // Zero output space and no output buffer keep the decoded bytes inside the decoder; the loop
    // below drains them.
    std::size_t available_out = 0;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
    while (BrotliDecoderHasMoreOutput(state.get()) != 0) {
      std::size_t size = 0;
      const std::uint8_t* piece = BrotliDecoderTakeOutput(state.get(), &size);
      // The check is written as a subtraction so it cannot overflow, since out.size() never
      // exceeds max_output here. Example: with a limit of 100 and 90 bytes held, a 20-byte piece
      // fails.
      if (size > max_output - out.size()) return std::nullopt;
      out.insert(out.end(), piece, piece + size);
    }
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not one clean stream.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input was given
      case BROTLI_DECODER_RESULT_ERROR:
      default: return std::nullopt;
    }
  }
}

// --------------------------------------------------------------------------- text

// ------------------------------------------------------------------------- lookup

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  // Linear scan: the first entry with the key wins, and it is decompressed again on every call.
  for (const auto& e : entries_) {
    if (e.key == key) return brotli_decode(e.data);
  }
  return std::nullopt;
}

bool AssetTable::contains(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const AssetEntry& e) { return e.key == key; });
}

std::vector<std::string> AssetTable::hashes(std::string_view page_key) const {
  std::vector<std::string> out;
  for (const auto& page : inline_hashes_) {
    if (page.page_key == page_key) {
      for (auto h : page.hashes) out.emplace_back(h);
    }
  }
  for (auto h : script_hashes_) out.emplace_back(h);
  return out;
}

std::string asset_key_for_path(std::string_view request_path) {
  std::string_view path = request_path;
  // Example: "/docs/" becomes "docs" and then "/docs"; "/" and "" both become "/index.html";
  // "%2Fa" decodes to "/a" and yields "/a".
  if (ends_with(path, "/")) path.remove_suffix(1);
  std::string decoded = text::utf8_lossy(percent_decode(path));
  std::string_view rest = decoded;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return "/index.html";
  std::string key = "/";
  key.append(rest);
  return key;
}

std::string asset_content_type(std::string_view key, std::span<const std::uint8_t> body) {
  std::string ext;
  // The extension is the text after the last '.', taken only when that dot lies after the last
  // '/', and it is lowercased. So "/a.b/c" has no extension and "/x.HTML" gives "html".
  if (auto slash = key.rfind('/'), dot = key.rfind('.');
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    for (char c : key.substr(dot + 1)) ext.push_back(ascii_lower(c));
  }
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, mime] : kByExtension) {
    if (ext == e) return std::string(mime);
  }
  // Images and fonts say what they are in their first bytes; trust that over the name.
  if (starts_with_bytes(body, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(body, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(body, "GIF87a"sv) || starts_with_bytes(body, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(body, "RIFF"sv) && starts_with_bytes(body, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(body, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts_with_bytes(body, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(body, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(body, "\x00\x01\x00\x00"sv) || starts_with_bytes(body, "true"sv)) return "font/ttf";
  if (starts_with_bytes(body, "OTTO"sv)) return "font/otf";
  return "application/octet-stream";
}

// ------------------------------------------------------------------------- serving

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view configured_csp,
                                         std::string_view request_path) {
  const std::string key = asset_key_for_path(request_path);
  // Candidates are tried in order: the key, the key as a page, the key as a folder index, then the
  // root page. Example: "/about" tries "/about", "/about.html", "/about/index.html", then
  // "/index.html", so an unknown path gets the root page when it exists.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  const std::string* found = nullptr;
  for (const auto& c : candidates) {
    if (table.contains(c)) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;

  auto body = table.get(*found);
  // A corrupt or oversized entry ends the request here, and later candidates are not tried.
  if (!body) return std::nullopt;

  AssetResponse response;
  response.key = *found;
  response.mime = asset_content_type(response.key, *body);
  // Only keys ending in ".html" get nonces and a policy. Other bodies go out as decoded, with csp
  // left unset.
  if (!ends_with(response.key, ".html")) {
    response.body = std::move(*body);
    return response;
  }

  std::string text = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  std::vector<Directive> policy = parse_policy(configured_csp);

  std::vector<std::string> script_sources;
  // A script nonce is made and allowed only when the page holds its placeholder.
  if (text.find(kScriptNoncePlaceholder) != std::string::npos) {
    auto nonce = fresh_nonce();
    if (!nonce) return std::nullopt;
    replace_all(text, kScriptNoncePlaceholder, *nonce);
    script_sources.push_back("'nonce-" + *nonce + "'");
  }
  // The page's inline-script hashes and every script hash join any nonce in script-src.
  for (auto& h : table.hashes(response.key)) script_sources.push_back(std::move(h));
  add_sources(policy, "script-src", script_sources);

  // A style nonce is made and added to style-src for every page, whether or not it has the
  // placeholder. If entropy fails, the page is refused.
  auto style_nonce = fresh_nonce();
  if (!style_nonce) return std::nullopt;
  replace_all(text, kStyleNoncePlaceholder, *style_nonce);
  add_sources(policy, "style-src", {"'nonce-" + *style_nonce + "'"});

  // The header is set even when configured_csp is empty, because it then still holds the style-src
  // directive.
  response.csp = serialize_policy(policy);
  response.body.assign(text.begin(), text.end());
  return response;
}

}  // namespace framework
