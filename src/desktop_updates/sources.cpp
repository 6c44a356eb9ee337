/*
 * Turns a release URL into one candidate URL per mirror and orders the candidates by a short
 * measured download. sources requires the URL to lie under some mirror's releases folder, and it
 * rebuilds the same relative path on every mirror. ranked_sources probes all the candidates in
 * parallel with probe_source and sorts them fastest first. Among equal scores, the candidates keep
 * their mirror order.
 */
#include "desktop_updates/sources.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "desktop_updates/limits.hpp"

namespace desktop_updates {

namespace {

base::Error source_invalid() { return base::err(std::string(kSourceInvalid)); }

// A key whose signed integer order is the IEEE 754 total order of the doubles.
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  // For a negative double the arithmetic shift yields all ones, and the XOR flips the 63 lower
  // bits, so a larger magnitude gives a smaller key. A non-negative double keeps its bits.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  // Whole seconds apart from the rest: a double holds neither exactly past 2^53 ns.
  // NOLINTNEXTLINE(bugprone-integer-division)
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

base::Result<url::Url> release_url(std::string_view base, std::string_view relative_path) {
  std::string text(base);
  text += "/releases/";
  text += relative_path;
  auto parsed = url::parse(text);
  if (!parsed) return source_invalid();
  return std::move(*parsed);
}

base::Result<std::vector<url::Url>> sources(const Environment& env, const url::Url& release) {
  const std::string text = release.href();
  std::optional<std::string_view> relative;
  for (const auto& base : env.mirror_bases) {
    const std::string prefix = base + "/releases/";
    // The first mirror whose prefix matches wins. The rest of the href after that prefix becomes
    // the relative path.
    if (std::string_view(text).starts_with(prefix)) {
      relative = std::string_view(text).substr(prefix.size());
      break;
    }
  }
  if (!relative) return source_invalid();
  // A ".." anywhere in the relative path is refused. So are a query and a fragment, which would
  // otherwise be copied to every mirror's URL.
  if (relative->find("..") != std::string_view::npos) return source_invalid();
  if (release.has_query() || release.has_fragment()) return source_invalid();
  std::vector<url::Url> out;
  for (const auto& base : env.mirror_bases) {
    auto u = release_url(base, *relative);
    // One mirror base that does not parse fails the whole list.
    if (!u) return base::err(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

ScoredSource probe_source(const framework::http::Client& client, const url::Url& url, const Environment& env) {
  ScoredSource scored{url, 0};
  const auto start = env.clock->now();
  long status = 0;
  std::uint64_t counter = 0;
  bool reached = false;
  // Asks for the first 131,072 bytes. Only a 206 partial answer is scored; the head callback stops
  // any other status at once.
  framework::http::Request request{url.href(), {{"Range", "bytes=0-131071"}}, env.probe_timeout};
  const auto outcome = client.get(
      request,
      [&](const framework::http::ResponseHead& head) {
        status = head.status;
        return status == 206 ? framework::http::Flow::Continue : framework::http::Flow::Stop;
      },
      [&](std::span<const std::uint8_t> piece) {
        counter += piece.size();
        // Stops once kProbeBytes have arrived. Stopping may make the client report a failure,
        // which `reached` then overrides.
        if (counter < kProbeBytes) return framework::http::Flow::Continue;
        reached = true;
        return framework::http::Flow::Stop;
      });
  if (status != 206) return scored;
  // A transfer that failed before reaching kProbeBytes scores 0, as does any status other than
  // 206.
  if (!outcome.ok() && !reached) return scored;
  const double elapsed = seconds_between(start, env.clock->now());
  // Example: 131,072 bytes in 0.5 s score 262,144 bytes per second. The 1 ms floor avoids dividing
  // by zero.
  scored.score = static_cast<double>(counter) / std::max(elapsed, 0.001);
  return scored;
}

void sort_by_score(std::vector<ScoredSource>& scored) {
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredSource& a, const ScoredSource& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
}

std::vector<url::Url> ranked_sources(std::vector<url::Url> urls, const framework::http::Client& client,
                                     const Environment& env) {
  std::vector<ScoredSource> scored(urls.size());
  {
    std::vector<std::jthread> probes;
    probes.reserve(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      try {
        probes.emplace_back([&, i] { scored[i] = probe_source(client, urls[i], env); });
      } catch (const std::system_error&) {
        scored[i] = probe_source(client, urls[i], env);  // no thread to spare: probe in turn
      }
    }
  }
  sort_by_score(scored);
  // The sort is stable, so equal scores, such as two failed probes at 0, keep the mirror order
  // they had in urls.
  for (std::size_t i = 0; i < urls.size(); ++i) urls[i] = std::move(scored[i].url);
  return urls;
}

}  // namespace desktop_updates
