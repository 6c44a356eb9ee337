#pragma once
// RFC 3339 date-times as release manifests write them, kept with their UTC offset.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace framework {

struct OffsetDateTime {
  std::int32_t year = 0;
  std::uint8_t month = 1;   // 1-12
  std::uint8_t day = 1;     // 1-31, valid for the month
  std::uint8_t hour = 0;    // 0-23
  std::uint8_t minute = 0;  // 0-59
  std::uint8_t second = 0;  // 0-60 (60 only as a leap second)
  std::uint32_t nanosecond = 0;
  std::int16_t offset_minutes = 0;  // east of UTC; "Z" is 0

  // "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", the fraction without
  // trailing zeros, "Z" for a zero offset.
  std::string to_rfc3339() const;
  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

// The date-time production of RFC 3339 section 5.6: "T" or "t" between date and
// time, "Z" or "z" for UTC, a fraction of any length (digits beyond nanoseconds are
// dropped), days checked against the month and leap years. nullopt otherwise.
std::optional<OffsetDateTime> parse_rfc3339(std::string_view text);

}  // namespace framework
