/*
 * These tests check the updater's input readers: RFC 3339 timestamps read and written back, which
 * JSON counts as a release manifest, which per-target entries are usable, the endpoint and target
 * checks in the updater builder, and where the configuration reader takes the public key from.
 * Most tests run a table of inputs through one reader and compare the outcome with the expected
 * one. The tests share no state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/context.hpp"
#include "framework/updater/datetime.hpp"
#include "framework/updater/manifest.hpp"
#include "framework/updater/updater.hpp"

using framework::Json;
using framework::parse_rfc3339;

TEST(Rfc3339, KeepsTheOffset) {
  // Each case gives the input text, the offset in minutes (for example "-05:30" is -(5*60+30) =
  // -330), the nanoseconds and the exact text expected back.
  struct Case {
    const char* text;
    int offset;
    std::uint32_t nanos;
    const char* written;
  };
  // Lowercase t and z are read and written in uppercase, +00:00 is written back as Z, and a second
  // of 60 is kept. A fraction longer than nine digits is cut, not rounded: .1234567899 gives
  // 123456789.
  const Case cases[] = {
      {"2026-03-01T09:30:00+08:00", 480, 0, "2026-03-01T09:30:00+08:00"},
      {"2026-03-01T09:30:00-05:30", -330, 0, "2026-03-01T09:30:00-05:30"},
      {"2026-03-01t09:30:00z", 0, 0, "2026-03-01T09:30:00Z"},
      {"2026-03-01T09:30:00.5Z", 0, 500000000, "2026-03-01T09:30:00.5Z"},
      {"2026-03-01T09:30:00.1234567899+00:00", 0, 123456789, "2026-03-01T09:30:00.123456789Z"},
      {"2024-02-29T23:59:60Z", 0, 0, "2024-02-29T23:59:60Z"},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->offset_minutes, c.offset) << c.text;
    EXPECT_EQ(t->nanosecond, c.nanos) << c.text;
    // Trailing zeros of the fraction are not written, so .5 comes back as .5 and not .500000000.
    EXPECT_EQ(t->to_rfc3339(), c.written);
  }
  // The fields keep the local time of the text and are not moved to UTC: with +08:00 the hour
  // stays 9.
  const auto t = parse_rfc3339("2026-03-01T09:30:07+08:00");
  EXPECT_EQ(t->year, 2026);
  EXPECT_EQ(t->month, 3);
  EXPECT_EQ(t->day, 1);
  EXPECT_EQ(t->hour, 9);
  EXPECT_EQ(t->minute, 30);
  EXPECT_EQ(t->second, 7);
}

TEST(Rfc3339, RejectsMalformedDates) {
  // Every string must fail. 2026 is not a leap year, and 2100 is not one because it divides by 100
  // but not by 400. Other cases have a day past the month's end, hour 24, minute 60, second 61, no
  // offset, a space separator, an empty fraction, offset hour 24, an offset without a colon, a
  // trailing space, a one-digit month, a date only, or no text.
  const char* cases[] = {
      "2026-02-29T00:00:00Z",
      "2100-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T00:60:00Z",
      "2026-01-01T00:00:61Z",
      "2026-01-01T00:00:00",
      "2026-01-01 00:00:00Z",
      "2026-01-01T00:00:00.Z",
      "2026-01-01T00:00:00+24:00",
      "2026-01-01T00:00:00+0800",
      "2026-01-01T00:00:00Z ",
      "2026-1-01T00:00:00Z",
      "2026-01-01",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(ReleaseManifest, WhatCountsAsAManifest) {
  // The version must be a three-part string with no leading v, and platforms must be an object.
  // notes and pub_date may be absent or null; otherwise they must be a string and a valid RFC 3339
  // string. Unknown keys are ignored.
  const std::pair<const char*, bool> cases[] = {
      {R"({"version":"1.9.9","platforms":{}})", true},
      {R"({"version":"1.9.9","platforms":{},"notes":"x","pub_date":"2026-01-01T00:00:00Z","extra":[1]})", true},
      {R"({"version":"1.9.9","platforms":{},"notes":null,"pub_date":null})", true},
      {R"({"version":"v1.9.9","platforms":{}})", false},
      {R"({"version":"1.9","platforms":{}})", false},
      {R"({"version":1,"platforms":{}})", false},
      {R"({"platforms":{}})", false},
      {R"({"version":"1.9.9"})", false},
      {R"({"version":"1.9.9","platforms":[]})", false},
      {R"({"version":"1.9.9","platforms":{},"notes":3})", false},
      {R"({"version":"1.9.9","platforms":{},"pub_date":"yesterday"})", false},
      {R"({"version":"1.9.9","platforms":{},"pub_date":20260101})", false},
      {R"(["1.9.9"])", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(framework::read_release_manifest(Json::parse(text)).has_value(), ok) << text;
  }
}

TEST(ReleaseManifest, UsablePlatformEntries) {
  const auto m = framework::read_release_manifest(Json::parse(R"({"version":"1.9.9","platforms":{
      "ok":{"url":"https://h.example/releases/a.tar.gz","signature":"c2ln"},
      "no-signature":{"url":"https://h.example/a"},
      "no-url":{"signature":"c2ln"},
      "relative":{"url":"releases/a.tar.gz","signature":"c2ln"},
      "number":{"url":"https://h.example/a","signature":5},
      "string":"https://h.example/a"}})"));
  // The manifest is still accepted though most of its entries are bad; they are judged one target
  // at a time by platform_entry.
  ASSERT_TRUE(m);
  const auto ok = framework::platform_entry(*m, "ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url.href(), "https://h.example/releases/a.tar.gz");
  EXPECT_EQ(ok->signature, "c2ln");
  // An entry needs an absolute url and a string signature. A target not in the manifest also gives
  // no entry.
  for (const char* target : {"no-signature", "no-url", "relative", "number", "string", "absent"}) {
    EXPECT_FALSE(framework::platform_entry(*m, target)) << target;
  }
}

TEST(UpdaterBuilder, EndpointsMustBeHttpsUnlessAllowed) {
  const auto version = *framework::SemVer::parse("1.9.8");
  framework::UpdaterBuilder strict({}, version, "linux-x86_64");
  // One http address fails the whole list, so no endpoint is kept from it.
  EXPECT_FALSE(strict.set_endpoints({"https://a.example/latest.json", "http://b.example/latest.json"}));
  EXPECT_FALSE(strict.set_endpoints({"not a url"}));
  EXPECT_FALSE(strict.build());  // nothing was replaced, and there was nothing before
  EXPECT_TRUE(strict.set_endpoints({"https://a.example/latest.json"}));
  EXPECT_TRUE(strict.build());

  framework::UpdaterConfig insecure;
  insecure.allow_insecure_transport = true;
  framework::UpdaterBuilder relaxed(insecure, version, "linux-x86_64");
  EXPECT_TRUE(relaxed.set_endpoints({"http://b.example/latest.json"}));
  EXPECT_TRUE(relaxed.build());
  // An empty target makes build fail even with valid endpoints.
  framework::UpdaterBuilder no_target(insecure, version, "");
  EXPECT_TRUE(no_target.set_endpoints({"http://b.example/latest.json"}));
  EXPECT_FALSE(no_target.build());
}

TEST(UpdaterConfig, PubkeyOnlyFromAStringAtItsPlace) {
  // What the configuration reading keeps as the updater's key; nullopt: the document is no
  // configuration at all, so no application is built from it.
  const auto config_with = [](std::string_view rest) {
    return R"({"productName":"T","version":"1.9.8","identifier":"t","app":{})" + std::string(rest) + "}";
  };
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {config_with(R"(,"plugins":{"updater":{"pubkey":"abc="}})"), "abc="},
      {config_with(R"(,"plugins":{"updater":{"pubkey":"a\u0062c="}})"), "abc="},
      {config_with(R"(,"plugins":{"updater":{"pubkey":5}})"), ""},
      {config_with(R"(,"plugins":{"updater":{"pubkey":null}})"), ""},
      {config_with(R"(,"plugins":{"updater":{}})"), ""},
      {config_with(R"(,"plugins":{"updater":[]})"), ""},
      {config_with(R"(,"plugins":[])"), ""},
      {config_with(R"(,"pubkey":"abc=")"), ""},
      {R"([])", std::nullopt},
      {config_with(R"(,"plugins":{"updater":{"pubkey":"abc="}})") + " x", std::nullopt},
      {config_with(R"(,"plugins":{"updater":{"pubkey":"abc="}})") + std::string("\0junk", 5), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto config = framework::parse_config(text);
    ASSERT_EQ(config.ok(), expected.has_value()) << text;
    if (config) {
      EXPECT_EQ(framework::UpdaterConfig::from_config(*config).pubkey, *expected) << text;
    }
  }
}
