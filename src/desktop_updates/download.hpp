#pragma once
// Produces the complete, verified build of a found release: from the update cache,
// rebuilt from a cached older build and a patch, or downloaded in full, through
// resumable ranged downloads that move between the mirrors. Builds stay on disk and are
// read in chunks; the one handed back is the cache file that passed the checks, open.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"
#include "desktop_updates/cache.hpp"
#include "desktop_updates/environment.hpp"
#include "desktop_updates/progress.hpp"
#include "desktop_updates/release_file.hpp"
#include "framework/updater/http_client.hpp"
#include "framework/updater/updater.hpp"
#include "url/url.hpp"

namespace desktop_updates {

// An attempt that has run longer than this below kSlowMirrorBytesPerSecond gives way
// to the next mirror, unless it is the last attempt.
inline constexpr std::chrono::seconds kSlowMirrorAfter{12};
inline constexpr std::uint64_t kSlowMirrorBytesPerSecond = 65'536;

// The verified build with its digest, or one of "desktop_update_cache_unavailable",
// "desktop_update_signature_invalid", "desktop_update_source_invalid",
// "desktop_update_download_failed", "desktop_update_cancelled". Blocks the calling
// task; hands "downloading" progress records to `progress`.
base::Result<BuildFile> download_release(const Environment& env, const framework::Update& update,
                                         const std::filesystem::path& cache_dir, const std::atomic<bool>& cancel,
                                         const ProgressSink& progress);

// What the head of an answer to a request for the bytes from `offset` on means: write
// the body from `start` of a file of `total` bytes, stop, or stop and discard the
// partial file (the server no longer has that range).
struct RangeDecision {
  enum class Kind { Write, Stop, Discard };
  Kind kind = Kind::Stop;
  std::uint64_t start = 0;
  std::uint64_t total = 0;
};
RangeDecision judge_range_answer(const framework::http::ResponseHead& head, std::uint64_t offset);

// One resumable download of a release file into the cache file `part` (grown across
// attempts and runs; a partial file that is not this user's alone is removed and the
// download starts over): mirrors ranked afresh, then twice as many attempts as mirrors,
// cycling through them best first. The complete file, open as written and flushed to
// stable storage but not yet checked (`sha256` empty); the partial file stays where it is.
base::Result<BuildFile> download_artifact(const Environment& env, const url::Url& url, const CacheDir& dir,
                                          std::string_view part, const std::atomic<bool>& cancel, bool incremental,
                                          const ProgressSink& progress);

}  // namespace desktop_updates
