#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace framework {

// Semantic version 2.0.0: major.minor.patch[-pre][+build].
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the leading "-"; empty when absent
  std::string build;  // without the leading "+"; empty when absent

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Order used by the updater: major, minor, patch; then a release ranks above any of
// its pre-releases (pre-release identifiers compared as semver precedence says); then
// build metadata compared the same way, no build ranking below any build.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == std::strong_ordering::equal; }
inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare(a, b); }

}  // namespace framework
