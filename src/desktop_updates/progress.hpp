#pragma once
// Progress of an update as the page sees it (the shell sends each record to the page
// as it comes), the label of a mirror, and the cancellation test of every long step of
// an update.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "desktop_updates/environment.hpp"
#include "url/url.hpp"

namespace desktop_updates {

// Members in declaration order, which is also the key order of the JSON object.
struct Progress {
  std::string stage;  // "downloading" or "installing"
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint8_t> percent;
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::uint64_t> remaining_seconds;
  std::optional<std::string> source;
  bool incremental = false;
};

// Compact JSON with all eight keys in declaration order; absent values are null.
std::string to_json(const Progress& progress);

// The one record sent right before a prepared build goes to the installer.
Progress installing_progress(std::uint64_t build_length);

// Where the records of an update go: the shell hands them to every window.
using ProgressSink = std::function<void(const Progress&)>;

// Hands the record to the sink, if there is one. Never fails its caller: a record that
// cannot be delivered is no reason to stop an update.
void emit(const ProgressSink& sink, const Progress& progress);

// "OSS" when the URL's host is the object-storage mirror's host, "官网" otherwise.
std::string source_name(const Environment& env, const url::Url& url);

// "desktop_update_cancelled" once the flag is set; never clears it.
base::Result<void> cancelled(const std::atomic<bool>& flag);

// The share of the artifact on disk in whole percent, capped at 100; none for an
// empty total.
std::optional<std::uint8_t> percent_of(std::uint64_t downloaded, std::uint64_t total);

// The progress step of one download attempt: after every piece written it yields the
// attempt's speed, and a "downloading" record when one is due (the first piece of the
// attempt, 250 ms after the last record, or the completing piece).
class AttemptProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{250};

  // `start_bytes`: what the file held when this attempt began writing; those bytes do
  // not count toward the speed.
  AttemptProgress(std::uint64_t start_bytes, std::uint64_t total, std::string source, bool incremental,
                  Clock::time_point start);

  struct Tick {
    std::uint64_t bytes_per_second = 0;
    std::optional<Progress> record;
  };
  Tick after_piece(std::uint64_t downloaded, Clock::time_point now);

  Clock::time_point started() const { return start_; }

 private:
  std::uint64_t start_bytes_;
  std::uint64_t total_;
  std::string source_;
  bool incremental_;
  Clock::time_point start_;
  Clock::time_point last_emit_;
};

}  // namespace desktop_updates
