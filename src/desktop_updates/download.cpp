#include "desktop_updates/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/content_range.hpp"
#include "desktop_updates/digest.hpp"
#include "desktop_updates/http.hpp"
#include "desktop_updates/limits.hpp"
#include "desktop_updates/minisign.hpp"
#include "desktop_updates/patch.hpp"
#include "desktop_updates/progress.hpp"
#include "desktop_updates/release_payload.hpp"
#include "desktop_updates/sources.hpp"
#include "sys/file.hpp"

namespace desktop_updates {

namespace fs = std::filesystem;

namespace {

framework::Error error(std::string_view code) { return framework::err(std::string(code)); }

void remove_file(const fs::path& p) { (void)::unlink(p.c_str()); }

// A whole regular file of at most kUpdateSizeCap bytes; nullopt when it cannot be read
// or is larger.
std::optional<Bytes> read_whole(const fs::path& p) {
  Bytes out;
  try {
    if (!sys::read_file(p, out, kUpdateSizeCap)) return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return out;
}

// The length of the partial file, or 0 when it cannot be examined.
std::uint64_t partial_length(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

struct Attempt {
  const framework::AppHandle& app;
  const Environment& env;
  const url::Url& url;
  const fs::path& part;
  const std::atomic<bool>& cancel;
  bool incremental;
  bool may_give_way;  // another attempt remains after this one
};

}  // namespace

RangeDecision judge_range_answer(const framework::http::ResponseHead& head, std::uint64_t offset) {
  RangeDecision d;
  if (head.status == 200) {
    if (!head.content_length) return d;
    d.total = *head.content_length;
  } else if (head.status == 206) {
    const auto value = head.header("content-range");
    if (!value) return d;
    const auto range = parse_content_range(*value);
    if (!range || range->first != offset) return d;
    d.start = range->first;
    d.total = range->total;
  } else {
    if (head.status == 416) d.kind = RangeDecision::Kind::Discard;
    return d;
  }
  if (d.total < 1 || d.total > kUpdateSizeCap) return RangeDecision{};
  d.kind = RangeDecision::Kind::Write;
  return d;
}

namespace {

// One ranged request into the partial file. The complete artifact, or nullopt.
std::optional<Bytes> run_attempt(const Attempt& a, const framework::http::Client& client) {
  const std::uint64_t offset = partial_length(a.part);
  if (offset > kUpdateSizeCap) {
    remove_file(a.part);
    return std::nullopt;
  }

  sys::unique_fd file;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::optional<AttemptProgress> progress;
  const std::string source = source_name(a.env, a.url);

  framework::http::Request request{a.url.href(), {{"Range", "bytes=" + std::to_string(offset) + "-"}}, std::nullopt};
  const auto outcome = client.get(
      request,
      [&](const framework::http::ResponseHead& head) {
        const RangeDecision decision = judge_range_answer(head, offset);
        if (decision.kind == RangeDecision::Kind::Discard) remove_file(a.part);
        if (decision.kind != RangeDecision::Kind::Write) return framework::http::Flow::Stop;
        const std::uint64_t start = decision.start;
        total = decision.total;
        const int flags = O_WRONLY | O_CREAT | (start > 0 ? O_APPEND : O_TRUNC);
        auto opened = sys::open(a.part, flags);
        if (!opened) return framework::http::Flow::Stop;
        file = std::move(*opened);
        downloaded = start;
        progress.emplace(start, total, source, a.incremental, a.env.clock());
        return framework::http::Flow::Continue;
      },
      [&](std::span<const std::uint8_t> piece) {
        if (a.cancel.load(std::memory_order_acquire)) return framework::http::Flow::Stop;
        if (piece.size() > total - downloaded) return framework::http::Flow::Stop;  // beyond the announced total
        if (!sys::write_all(file.get(), piece)) return framework::http::Flow::Stop;
        downloaded += piece.size();
        const auto now = a.env.clock();
        auto tick = progress->after_piece(downloaded, now);
        if (tick.record) emit(a.app, *tick.record);
        if (a.may_give_way && now - progress->started() > kSlowMirrorAfter &&
            tick.bytes_per_second < kSlowMirrorBytesPerSecond) {
          return framework::http::Flow::Stop;
        }
        return framework::http::Flow::Continue;
      });
  if (!outcome.ok() || !file.valid() || downloaded != total) return std::nullopt;
  if (::fsync(file.get()) != 0 || !file.close()) return std::nullopt;
  auto bytes = read_whole(a.part);
  // Whatever happened to the file meanwhile, only the whole artifact leaves here.
  if (!bytes || bytes->size() != total) return std::nullopt;
  return bytes;
}

}  // namespace

framework::Result<Bytes> download_artifact(const framework::AppHandle& app, const Environment& env,
                                           const url::Url& url, const fs::path& part,
                                           const std::atomic<bool>& cancel, bool incremental) {
  auto client = client_builder(env).build();
  if (!client) return error(kDownloadFailed);
  if (auto c = cancelled(cancel); !c) return framework::err(c.error());
  auto mirrors = sources(env, url);
  if (!mirrors) return framework::err(mirrors.error());
  const auto ranked = ranked_sources(std::move(*mirrors), *client, env);

  const std::size_t attempts = 2 * ranked.size();
  for (std::size_t i = 0; i < attempts; ++i) {
    if (auto c = cancelled(cancel); !c) return framework::err(c.error());
    const Attempt attempt{app, env, ranked[i % ranked.size()], part, cancel, incremental, i + 1 < attempts};
    if (auto bytes = run_attempt(attempt, *client)) {
      if (auto c = cancelled(cancel); !c) return framework::err(c.error());
      return std::move(*bytes);
    }
  }
  if (auto c = cancelled(cancel); !c) return framework::err(c.error());
  return error(kDownloadFailed);
}

framework::Result<Bytes> download_release(const framework::AppHandle& app, const Environment& env,
                                          const framework::Update& update, const fs::path& dir,
                                          const std::atomic<bool>& cancel) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return error(kCacheUnavailable);

  auto payload = release_payload(env, update.raw_manifest, update.version);
  if (!payload) return framework::err(payload.error());
  const std::string key = cache_key(*payload, update.signature);

  if (auto cached = read_whole(dir / bin_name(key))) {
    if (verify(env, *cached, update.signature) && matches_payload(*payload, *cached)) return std::move(*cached);
  }

  if (*payload) {
    const ReleasePayload& record = **payload;
    for (const Patch& patch : record.patches) {
      if (auto c = cancelled(cancel); !c) return framework::err(c.error());
      if (patch.size >= record.size * 9 / 10) continue;
      const auto base = read_whole(dir / bin_name(patch.base_sha256));
      if (!base || digest(*base) != patch.base_sha256) continue;
      const auto patch_url = url::parse(patch.file, &update.download_url);
      if (!patch_url) return error(kSourceInvalid);
      const fs::path patch_part = dir / part_name(patch.sha256);
      auto fetched = download_artifact(app, env, *patch_url, patch_part, cancel, true);
      if (auto c = cancelled(cancel); !c) return framework::err(c.error());
      if (!fetched || fetched->size() != patch.size || digest(*fetched) != patch.sha256) {
        remove_file(patch_part);
        continue;
      }
      auto rebuilt = apply_patch(*base, *fetched, record);
      if (!rebuilt) {
        remove_file(patch_part);
        continue;
      }
      if (auto v = verify(env, *rebuilt, update.signature); !v) return framework::err(v.error());
      auto stored = store_patched_artifact(dir, key, *rebuilt, patch.sha256);
      if (!stored) return framework::err(stored.error());
      return std::move(*rebuilt);
    }
  }

  const fs::path part = dir / part_name(key);
  auto bytes = download_artifact(app, env, update.download_url, part, cancel, false);
  if (!bytes) return framework::err(bytes.error());
  if (auto v = verify(env, *bytes, update.signature); !v) {
    remove_file(part);
    return framework::err(v.error());
  }
  if (*payload && ((*payload)->size != bytes->size() || (*payload)->sha256 != digest(*bytes))) {
    remove_file(part);
    return error(kSignatureInvalid);
  }
  auto stored = store_full_download(dir, key, *bytes);
  if (!stored) return framework::err(stored.error());
  return bytes;
}

}  // namespace desktop_updates
