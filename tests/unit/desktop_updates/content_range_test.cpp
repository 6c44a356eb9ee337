#include <gtest/gtest.h>

#include "desktop_updates/content_range.hpp"

using desktop_updates::parse_content_range;

TEST(ContentRange, AcceptsExactRanges) {
  struct Case {
    const char* text;
    std::uint64_t first, last, total;
  };
  const Case cases[] = {
      {"bytes 0-99/100", 0, 99, 100},
      {"bytes 5-5/6", 5, 5, 6},
      {"bytes 100-199/314572800", 100, 199, 314572800},
      {"bytes 0-18446744073709551614/18446744073709551615", 0, 18446744073709551614ull, 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    const auto r = parse_content_range(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->first, c.first) << c.text;
    EXPECT_EQ(r->last, c.last) << c.text;
    EXPECT_EQ(r->total, c.total) << c.text;
  }
}

TEST(ContentRange, RejectsEverythingElse) {
  const char* cases[] = {
      "",
      "bytes 0-99/*",     // unknown total
      "bytes */100",      // unsatisfied-range form
      "bytes 0-100/100",  // last not below total
      "bytes 10-5/100",   // last before first
      "Bytes 0-1/2",      // the unit is case-sensitive here
      "bytes  0-1/2",     // a second blank
      "bytes 0-1/2 ",     // trailing blank
      "bytes +0-1/2",     // digits only
      "bytes 0-1/-2",
      "bytes 0-1-2/5",                                      // split at the first "-"
      "bytes 0-1/2/3",                                      // split at the first "/"
      "bytes 0-1",                                          // no total
      "bytes -1/2",                                         // no first
      "bytes 0-/2",                                         // no last
      "bytes 0-18446744073709551615/18446744073709551616",  // beyond 64 bits
      "bytes 0-1/2\x7f",                                    // not visible ASCII
      "bytes 0-1/\xc2\xb2",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_content_range(text)) << text;
  EXPECT_FALSE(parse_content_range(std::string_view("bytes 0-1/2\0", 12)));
}
