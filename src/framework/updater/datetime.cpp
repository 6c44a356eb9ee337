/*
 * Parses and prints RFC 3339 date-times by fixed character positions. parse_rfc3339 reads the date
 * and time at set offsets, checks their ranges (the day through days_in_month), then reads an
 * optional fraction and the UTC offset. to_rfc3339 writes the same layout back.
 */
#include "framework/updater/datetime.hpp"

#include <cstdio>

namespace framework {

namespace {

// Exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Short input is rejected before any character is read; signs and spaces are not digits.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // A year divisible by 4 is leap unless divisible by 100, and divisible by 400 is leap again:
  // 1900 is not leap, 2000 is. kDays[month - 1] needs month 1 to 12, which the caller's check
  // guarantees before calling.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<OffsetDateTime> parse_rfc3339(std::string_view s) {
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  if (!year || !at(s, 4, '-') || !month || !at(s, 7, '-') || !day) return std::nullopt;
  if (!(at(s, 10, 'T') || at(s, 10, 't'))) return std::nullopt;
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!hour || !at(s, 13, ':') || !minute || !at(s, 16, ':') || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  // Second 60 is accepted at any minute, as a leap second.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  OffsetDateTime t;
  t.year = *year;
  t.month = static_cast<std::uint8_t>(*month);
  t.day = static_cast<std::uint8_t>(*day);
  t.hour = static_cast<std::uint8_t>(*hour);
  t.minute = static_cast<std::uint8_t>(*minute);
  t.second = static_cast<std::uint8_t>(*second);

  std::size_t pos = 19;
  if (at(s, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    std::uint32_t nanos = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first nine fraction digits are kept: ".1234567891" gives 123456789.
      if (pos - first < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++pos;
    }
    if (pos == first) return std::nullopt;
    // Shorter fractions are scaled to nanoseconds: ".5" reads 5, then is multiplied by 10 eight
    // times, giving 500000000.
    for (std::size_t i = pos - first; i < 9; ++i) nanos *= 10;
    t.nanosecond = nanos;
  }
  if (at(s, pos, 'Z') || at(s, pos, 'z')) {
    // "Z" must be the last character; anything after it rejects the text.
    return pos + 1 == s.size() ? std::optional(t) : std::nullopt;
  }
  if (!(at(s, pos, '+') || at(s, pos, '-'))) return std::nullopt;
  const int sign = s[pos] == '-' ? -1 : 1;
  const auto oh = digits(s, pos + 1, 2);
  const auto om = digits(s, pos + 4, 2);
  // The offset must be exactly sign, two digits, colon, two digits, ending the text: "-05:30"
  // gives -330 minutes. "-00:00" gives 0 and so prints back as "Z".
  if (!oh || !at(s, pos + 3, ':') || !om || pos + 6 != s.size()) return std::nullopt;
  if (*oh > 23 || *om > 59) return std::nullopt;
  t.offset_minutes = static_cast<std::int16_t>(sign * (*oh * 60 + *om));
  return t;
}

std::string OffsetDateTime::to_rfc3339() const {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(year), unsigned{month},
                        unsigned{day}, unsigned{hour}, unsigned{minute}, unsigned{second});
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanosecond != 0) {
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(nanosecond));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_minutes == 0) return out + "Z";
  const int abs = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', abs / 60, abs % 60);
  return out + std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace framework
