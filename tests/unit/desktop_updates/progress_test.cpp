/*
 * Checks the progress records an update reports. The tests cover their JSON form, with declared
 * key order and null for unknown values, and the percent_of calculation. They also cover the
 * throttling and speed arithmetic of AttemptProgress, naming the source from a download URL's
 * host, the cancellation check, and emit, which delivers a record but swallows the sink's
 * failures. Every time value is an offset from the fixed kStart, so each case states its own
 * instant instead of reading a clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "desktop_updates/limits.hpp"
#include "desktop_updates/progress.hpp"

using namespace std::chrono_literals;
using desktop_updates::AttemptProgress;
using desktop_updates::Progress;

namespace {

// A fixed point 1000 hours after the clock's epoch. AttemptProgress is always handed its times
// explicitly.
const AttemptProgress::Clock::time_point kStart{std::chrono::hours(1000)};

}  // namespace

TEST(Progress, JsonKeepsDeclaredOrderAndWritesNulls) {
  Progress bare;
  bare.stage = "downloading";
  EXPECT_EQ(desktop_updates::to_json(bare),
            R"({"stage":"downloading","downloadedBytes":0,"totalBytes":null,"percent":null,)"
            R"("bytesPerSecond":null,"remainingSeconds":null,"source":null,"incremental":false})");
  Progress full{"downloading", 5, 10, 50, 7, 0, "官网", true};
  EXPECT_EQ(desktop_updates::to_json(full),
            R"({"stage":"downloading","downloadedBytes":5,"totalBytes":10,"percent":50,)"
            R"("bytesPerSecond":7,"remainingSeconds":0,"source":"官网","incremental":true})");
  EXPECT_EQ(desktop_updates::to_json(desktop_updates::installing_progress(314572800)),
            R"({"stage":"installing","downloadedBytes":314572800,"totalBytes":314572800,"percent":100,)"
            R"("bytesPerSecond":null,"remainingSeconds":null,"source":null,"incremental":false})");
}

// Results stay exact even where downloaded×100 would overflow 64 bits. A download larger than the
// total caps at 100, and a total of 0 gives no percentage.
TEST(Progress, PercentNeverOverflows) {
  EXPECT_EQ(desktop_updates::percent_of(314572800, 314572800), 100);
  EXPECT_EQ(desktop_updates::percent_of(314572799, 314572800), 99);
  EXPECT_EQ(desktop_updates::percent_of(UINT64_MAX, UINT64_MAX), 100);
  EXPECT_EQ(desktop_updates::percent_of(UINT64_MAX - 1, UINT64_MAX), 99);
  EXPECT_EQ(desktop_updates::percent_of(UINT64_MAX, 1), 100);
  EXPECT_EQ(desktop_updates::percent_of(0, 0), std::nullopt);
}

// After the first piece, a record appears only when at least 250 ms have passed since the previous
// record. From 1 ms, the piece at 250 ms is too early and the one at 251 ms is not. The piece at
// 300 ms is then only 49 ms later. The completing piece is reported regardless of the gap, and
// 1000 bytes over 301 ms gives 3322 bytes per second.
TEST(Progress, RecordsAreThrottledPerAttempt) {
  AttemptProgress p(0, 1000, "OSS", false, kStart);
  // The first piece is reported at once.
  auto t = p.after_piece(100, kStart + 1ms);
  ASSERT_TRUE(t.record);
  EXPECT_EQ(desktop_updates::to_json(*t.record),
            R"({"stage":"downloading","downloadedBytes":100,"totalBytes":1000,"percent":10,)"
            R"("bytesPerSecond":10000,"remainingSeconds":0,"source":"OSS","incremental":false})");
  EXPECT_FALSE(p.after_piece(200, kStart + 250ms).record);  // 249 ms after the last record
  EXPECT_TRUE(p.after_piece(300, kStart + 251ms).record);
  EXPECT_FALSE(p.after_piece(400, kStart + 300ms).record);
  // The completing piece is always reported.
  t = p.after_piece(1000, kStart + 301ms);
  ASSERT_TRUE(t.record);
  EXPECT_EQ(t.record->percent, 100);
  EXPECT_EQ(t.record->remaining_seconds, 0u);
  EXPECT_EQ(t.bytes_per_second, 3322u);  // 1000 / 0.301
}

// Speed is (downloaded − start) ÷ elapsed, truncated, and remaining time is (total − downloaded) ÷
// speed, also truncated. Percent uses the whole downloaded count. For example, 100 bytes in 1500
// ms gives 66 bytes per second, and 900 ÷ 66 gives 13 s. A speed of 0 leaves the remaining time
// unknown.
TEST(Progress, SpeedCountsOnlyThisAttempt) {
  struct Case {
    std::uint64_t start, downloaded;
    std::chrono::nanoseconds elapsed;
    std::uint64_t speed;
    std::optional<std::uint64_t> remaining;
    std::optional<std::uint8_t> percent;
  };
  const Case cases[] = {
      {400, 500, 1s, 100, 5, 50},                                         // resumed at 40 %
      {400, 400, 1s, 0, std::nullopt, 40},                                // nothing new yet
      {0, 1, 2s, 0, std::nullopt, 0},                                     // below one byte a second
      {0, 100, 1ms, 10000, 0, 10},                                        // the first 10 ms count as 10 ms
      {0, 100, 0ns, 10000, 0, 10},         {0, 100, 1500ms, 66, 13, 10},  // truncated toward zero
  };
  for (const auto& c : cases) {
    AttemptProgress p(c.start, 1000, "OSS", true, kStart);
    const auto t = p.after_piece(c.downloaded, kStart + c.elapsed);
    EXPECT_EQ(t.bytes_per_second, c.speed) << c.downloaded << " after " << c.elapsed.count();
    ASSERT_TRUE(t.record);
    EXPECT_EQ(t.record->bytes_per_second, c.speed);
    EXPECT_EQ(t.record->remaining_seconds, c.remaining) << c.downloaded;
    EXPECT_EQ(t.record->percent, c.percent);
    EXPECT_TRUE(t.record->incremental);
  }
}

// The attempt starts already complete, so speed is 0 and no remaining time is given, even though
// nothing remains.
TEST(Progress, CompletingAtZeroSpeedHasNoRemainingTime) {
  AttemptProgress p(1000, 1000, "OSS", false, kStart);
  const auto t = p.after_piece(1000, kStart + 5s);
  ASSERT_TRUE(t.record);
  EXPECT_EQ(t.record->bytes_per_second, 0u);
  EXPECT_EQ(t.record->remaining_seconds, std::nullopt);
  EXPECT_EQ(t.record->percent, 100);
}

// The host is matched without regard to case or port and must equal the listed host exactly. Here
// only the first base's host yields OSS. The other listed base, a subdomain, a longer host that
// merely begins the same, and a mailto address all get the second name.
TEST(Progress, SourceNameComparesTheNormalisedHostExactly) {
  desktop_updates::Environment env;
  env.mirror_bases = {"https://orvel-releases.objects.example", "https://www.orvel.example/desktop-updates"};
  const std::pair<const char*, const char*> cases[] = {
      {"https://orvel-releases.objects.example/releases/a.tar.gz", "OSS"},
      {"HTTPS://ORVEL-Releases.Objects.Example:8443/x", "OSS"},
      {"https://www.orvel.example/desktop-updates/releases/a.tar.gz", "官网"},
      {"https://cdn.orvel-releases.objects.example/x", "官网"},
      {"https://orvel-releases.objects.example.evil/x", "官网"},
      {"mailto:someone@orvel-releases.objects.example", "官网"},
  };
  for (const auto& [text, name] : cases) {
    const auto u = url::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(desktop_updates::source_name(env, *u), name) << text;
  }
}

// A clear flag gives success and a set flag gives the desktop_update_cancelled error. Two reads in
// a row show that checking leaves the flag set.
TEST(Progress, CancelledReadsTheFlagWithoutClearingIt) {
  std::atomic<bool> flag{false};
  EXPECT_TRUE(desktop_updates::cancelled(flag));
  flag = true;
  for (int i = 0; i < 2; ++i) {
    const auto r = desktop_updates::cancelled(flag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "desktop_update_cancelled");
  }
  EXPECT_TRUE(flag.load());
}

// The record reaches the sink unchanged. A sink that throws, or an empty sink, must not make emit
// throw.
TEST(Progress, EmitHandsTheRecordOverAndNeverFailsItsCaller) {
  std::vector<std::string> seen;
  desktop_updates::emit([&](const Progress& p) { seen.push_back(desktop_updates::to_json(p)); },
                        desktop_updates::installing_progress(3));
  EXPECT_EQ(seen, std::vector<std::string>{
                      R"({"stage":"installing","downloadedBytes":3,"totalBytes":3,"percent":100,)"
                      R"("bytesPerSecond":null,"remainingSeconds":null,"source":null,"incremental":false})"});
  // A sink that cannot deliver, and no sink at all, leave the update going.
  EXPECT_NO_THROW(desktop_updates::emit([](const Progress&) { throw std::runtime_error("no page"); },
                                        desktop_updates::installing_progress(3)));
  EXPECT_NO_THROW(desktop_updates::emit({}, desktop_updates::installing_progress(3)));
}
