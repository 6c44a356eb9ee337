#pragma once
// Release files live under the same relative path on both mirrors. A release URL is
// mapped onto every mirror, and the mirrors are ranked by how fast each delivers the
// first 128 KiB right now.
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop_updates/environment.hpp"
#include "framework/updater/http_client.hpp"
#include "url/url.hpp"

namespace desktop_updates {

inline constexpr std::uint64_t kProbeBytes = 131'072;

struct ScoredSource {
  url::Url url;
  double score = 0;  // bytes per second; 0 for a failed probe
};

// base + "/releases/" + relative path, parsed; "desktop_update_source_invalid" when the
// text is not an absolute URL.
base::Result<url::Url> release_url(std::string_view base, std::string_view relative_path);

// The release URL on every mirror, object storage first. The URL must lie under
// "/releases/" of one mirror (byte prefix of its serialisation), its relative path may
// not hold "..", and it may carry no query or fragment, not even an empty one.
base::Result<std::vector<url::Url>> sources(const Environment& env, const url::Url& release);

// GET with "Range: bytes=0-131071" under the environment's probe time-out; the score
// is the bytes read (up to the piece that crosses 128 KiB) over the elapsed seconds,
// at least 0.001 s, on the environment's clock. Anything but a 206 read cleanly
// scores 0.
ScoredSource probe_source(const framework::http::Client& client, const url::Url& url, const Environment& env);

// The same URLs, fastest first. Probes run concurrently; equal scores keep the input
// order (a stable sort in IEEE 754 total order, highest first).
std::vector<url::Url> ranked_sources(std::vector<url::Url> urls, const framework::http::Client& client,
                                     const Environment& env);

// Highest first in IEEE 754 total order; a stable sort keeps ties in input order.
void sort_by_score(std::vector<ScoredSource>& scored);

}  // namespace desktop_updates
