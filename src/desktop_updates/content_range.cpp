/*
 * Parses a "content-range" value by splitting it at fixed separators, checking each of the three
 * fields with a digits-only reader, then checking how they order.
 */
#include "desktop_updates/content_range.hpp"

#include <charconv>

namespace desktop_updates {

namespace {

// Rejecting any non-digit first leaves from_chars only overflow to report: a value above 2^64 − 1
// gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Any byte outside space, tab and 0x21–0x7e rejects the value.
    if (!(u == ' ' || u == '\t' || (u >= 0x21 && u <= 0x7e))) return std::nullopt;
  }
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  const std::string_view spec = value.substr(kUnit.size());
  const auto slash = spec.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = spec.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = number(range.substr(0, dash));
  const auto last = number(range.substr(dash + 1));
  const auto total = number(spec.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  // "bytes 100-199/200" passes: 199 < 200. "bytes 100-200/200" fails, because last must lie inside
  // total.
  if (*last < *first || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

}  // namespace desktop_updates
