/*
 * Turns update progress into JSON records for the page and paces the records of one download
 * attempt. An AttemptProgress is built once per attempt, with the bytes already on disk, and is
 * then fed after every piece written. On each call it works out the speed, but it returns a record
 * only when one is due. emit delivers records and never lets an exception from the sink reach the
 * caller.
 */
#include "desktop_updates/progress.hpp"

#include <cmath>

#include "desktop_updates/limits.hpp"
#include "framework/json.hpp"

namespace desktop_updates {

namespace {

// Wide enough for any 64-bit byte count times 100.
__extension__ typedef unsigned __int128 Wide;

// An absent value becomes JSON null rather than a missing key, so every record carries all eight
// keys.
template <class T>
framework::OrderedJson or_null(const std::optional<T>& v) {
  return v ? framework::OrderedJson(*v) : framework::OrderedJson(nullptr);
}

}  // namespace

std::string to_json(const Progress& p) {
  framework::OrderedJson j = framework::OrderedJson::object();
  j["stage"] = p.stage;
  j["downloadedBytes"] = p.downloaded_bytes;
  j["totalBytes"] = or_null(p.total_bytes);
  j["percent"] = p.percent ? framework::OrderedJson(unsigned{*p.percent}) : framework::OrderedJson(nullptr);
  j["bytesPerSecond"] = or_null(p.bytes_per_second);
  j["remainingSeconds"] = or_null(p.remaining_seconds);
  j["source"] = or_null(p.source);
  j["incremental"] = p.incremental;
  return framework::dump_lossy(j);
}

Progress installing_progress(std::uint64_t build_length) {
  Progress p;
  p.stage = "installing";
  p.downloaded_bytes = build_length;
  p.total_bytes = build_length;
  p.percent = 100;
  return p;
}

void emit(const ProgressSink& sink, const Progress& progress) {
  if (!sink) return;
  try {
    sink(progress);
  } catch (...) {
    // A page that cannot be told is no reason to stop an update.
  }
}

std::string source_name(const Environment& env, const url::Url& url) {
  const auto oss = url::parse(env.mirror_bases[0]);
  // Assumes mirror_bases has at least one entry, with the object-storage mirror first; an
  // unparsable base or a URL without a host gets the site label.
  if (oss && oss->has_host() && url.has_host() && url.hostname() == oss->hostname()) return "OSS";
  return "官网";
}

base::Result<void> cancelled(const std::atomic<bool>& flag) {
  if (flag.load(std::memory_order_acquire)) return base::err(std::string(kCancelled));
  return {};
}

std::optional<std::uint8_t> percent_of(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  // The 128-bit product cannot overflow. Example: 3 of 7 bytes gives 300 / 7 = 42. A downloaded
  // count beyond the total is capped at 100.
  const Wide share = static_cast<Wide>(downloaded) * 100u / total;
  return static_cast<std::uint8_t>(share > 100 ? 100 : share);
}

// last_emit_ starts a full second before start, which is more than kInterval, so the first piece
// of an attempt always yields a record.
AttemptProgress::AttemptProgress(std::uint64_t start_bytes, std::uint64_t total, std::string source, bool incremental,
                                 Clock::time_point start)
    : start_bytes_(start_bytes),
      total_(total),
      source_(std::move(source)),
      incremental_(incremental),
      start_(start),
      last_emit_(start - std::chrono::seconds(1)) {}

AttemptProgress::Tick AttemptProgress::after_piece(std::uint64_t downloaded, Clock::time_point now) {
  Tick tick;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
  // Whole seconds apart from the rest: a double holds neither exactly past 2^53 ns.
  // NOLINTNEXTLINE(bugprone-integer-division)
  const double whole_seconds = static_cast<double>(elapsed.count() / 1'000'000'000);
  const double seconds = whole_seconds + static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  const double fresh = static_cast<double>(downloaded) - static_cast<double>(start_bytes_);
  // The 0.01 s floor keeps a piece that arrives at once from dividing by zero. Example: 500,000
  // fresh bytes after 2.5 s give 200,000 bytes per second.
  const double speed = fresh / std::max(seconds, 0.01);
  // Truncation toward zero; a negative or undefined speed is no speed.
  tick.bytes_per_second =
      std::isfinite(speed) && speed > 0 && speed < 18446744073709551616.0 ? static_cast<std::uint64_t>(speed) : 0;

  // A record is skipped within kInterval of the last one, unless this piece brings the file to its
  // total.
  if (downloaded < total_ && now - last_emit_ < kInterval) return tick;
  Progress p;
  p.stage = "downloading";
  p.downloaded_bytes = downloaded;
  p.total_bytes = total_;
  p.percent = percent_of(downloaded, total_);
  p.bytes_per_second = tick.bytes_per_second;
  if (tick.bytes_per_second > 0) {
    // Whole seconds, rounded down: 1,000,000 bytes left at 300,000 bytes per second gives 3. With
    // a zero speed the estimate stays absent, not infinite.
    p.remaining_seconds = total_ > downloaded ? (total_ - downloaded) / tick.bytes_per_second : 0;
  }
  p.source = source_;
  p.incremental = incremental_;
  tick.record = std::move(p);
  last_emit_ = now;
  return tick;
}

}  // namespace desktop_updates
