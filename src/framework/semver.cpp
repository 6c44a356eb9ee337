/*
 * Parses, prints and orders semantic versions. parse strips build metadata at the first '+', then
 * the pre-release at the first '-', then requires exactly three numeric core parts. compare orders
 * the core numbers, then the pre-release, then the build, with compare_identifiers walking the
 * dot-separated identifiers of the last two.
 */
#include "framework/semver.hpp"

#include <charconv>
#include <vector>

namespace framework {

namespace {

// True only for a non-empty run of ASCII digits.
bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Core numbers are digits with no leading zero except "0" itself, and must fit in 64 bits;
// from_chars reports overflow for 18446744073709551616, which becomes nullopt.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always returns at least one piece: "" gives {""} and "a..b" gives {"a", "", "b"}, so empty
// identifiers reach the callers' checks.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Every identifier must be non-empty ASCII letters, digits or hyphens; with the flag set
// (pre-release), a numeric one like "01" is refused, while build metadata allows it.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_no_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Numeric identifiers compare by value and rank below alphanumeric ones, the rest by byte order;
// if every shared position ties, the longer list wins. Examples: "2" < "10", "1" < "alpha",
// "alpha" < "alpha.1".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto as = split_dots(a);
  auto bs = split_dots(b);
  for (std::size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    bool an = is_numeric(as[i]);
    bool bn = is_numeric(bs[i]);
    if (an && bn) {
      // Compare numerically without overflow: shorter (no leading zeros) is smaller.
      auto a_trim = as[i].substr(std::min(as[i].find_first_not_of('0'), as[i].size()));
      // Trimming makes build identifiers such as "007" equal "7"; an all-zero identifier trims to
      // empty.
      auto b_trim = bs[i].substr(std::min(bs[i].find_first_not_of('0'), bs[i].size()));
      // After trimming, more digits means a larger number ("10" beats "9"), and at equal length
      // byte order matches numeric order.
      if (a_trim.size() != b_trim.size()) return a_trim.size() <=> b_trim.size();
      if (auto c = a_trim.compare(b_trim); c != 0) return c <=> 0;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = as[i].compare(bs[i]); c != 0) {
      return c <=> 0;
    }
  }
  return as.size() <=> bs.size();
}

}  // namespace

// '+' is split off first so that a '-' inside build metadata, as in "1.0.0+build-5", is not read
// as a pre-release. A trailing "1.0.0-" or "1.0.0+" leaves an empty identifier list, which
// valid_identifiers refuses.
std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  auto ma = parse_number(parts[0]);
  auto mi = parse_number(parts[1]);
  auto pa = parse_number(parts[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

// Empty pre and build are left out, so parsing the output gives back the same fields.
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; std::is_neq(c)) return c;
  if (auto c = a.minor <=> b.minor; std::is_neq(c)) return c;
  if (auto c = a.patch <=> b.patch; std::is_neq(c)) return c;
  // A release ranks above its pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // When both are empty, "" splits to {""} on each side and compares equal.
  if (auto c = compare_identifiers(a.pre, b.pre); std::is_neq(c)) return c;
  // The reverse of the pre-release rule: no build ranks below any build, so 1.0.0 < 1.0.0+1.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build);
}

}  // namespace framework
