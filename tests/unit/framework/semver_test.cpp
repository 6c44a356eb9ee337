/*
 * Checks that SemVer::parse accepts only full major.minor.patch versions with optional pre-release
 * and build parts and prints them back unchanged. It also checks that comparison ranks
 * pre-releases below their release, numeric identifiers by value and build metadata after the bare
 * release, as the ascending list sets out.
 */
#include <gtest/gtest.h>

#include "framework/semver.hpp"

using framework::SemVer;

TEST(SemVer, ParsesAndPrints) {
  for (const char* text : {"1.9.8", "0.0.0", "1.2.3-rc.1", "1.2.3+build.5", "1.2.3-alpha.1+x-y"}) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->to_string(), text);
  }
  // Refusals include a leading zero in a number or in a numeric pre-release identifier, an empty
  // pre-release or build part, a leading "v" or space, and a count of parts other than three.
  for (const char* bad : {"1.9", "v1.9.8", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", " 1.2.3", "1.2.3.4", "1.2.x"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

TEST(SemVer, OrdersReleases) {
  // Each entry ranks strictly above the one before it.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",       "1.0.0+build.1", "1.0.0+build.2",    "1.9.8",      "1.9.10",       "1.10.0",        "2.0.0"};
  // Checks both < and > for each neighbouring pair; for example beta.2 below beta.11 shows that
  // numeric identifiers compare by value.
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    auto lo = *SemVer::parse(ascending[i - 1]);
    auto hi = *SemVer::parse(ascending[i]);
    EXPECT_TRUE(lo < hi) << ascending[i - 1] << " < " << ascending[i];
    EXPECT_TRUE(hi > lo);
  }
  EXPECT_TRUE(*SemVer::parse("1.9.8") == *SemVer::parse("1.9.8"));
}
