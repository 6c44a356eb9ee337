#pragma once
// The "content-range" header of a 206 answer to a download's "Range" request.
#include <cstdint>
#include <optional>
#include <string_view>

namespace desktop_updates {

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

// Accepts exactly "bytes " first "-" last "/" total, split at the first "/" and, left
// of it, at the first "-": three unsigned 64-bit decimal numbers (digits only), with
// first <= last < total. The whole value may hold only visible ASCII, space and tab.
// An unknown total ("*") or anything else gives nullopt.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace desktop_updates
