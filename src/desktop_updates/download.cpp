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
#include "desktop_updates/release_file.hpp"
#include "desktop_updates/release_payload.hpp"
#include "desktop_updates/sources.hpp"
#include "sys/file.hpp"

namespace desktop_updates {

namespace fs = std::filesystem;

namespace {

base::Error error(std::string_view code) { return base::err(std::string(code)); }

// What one pass over an artifact found: whether the signature holds, and the file's
// SHA-256.
struct Checked {
  bool signature_ok = false;
  std::string sha256;
};

// One pass over the file measured at `length` bytes for both checks, so that the
// signature and the digest speak of the same bytes. nullopt when it cannot be read
// whole, its length changed, or no digest can be made.
std::optional<Checked> check_file(const Environment& env, int fd, std::uint64_t length, std::string_view signature) {
  SignatureCheck signature_check(env, signature, length);
  Sha256Stream sha;
  const bool read = read_exactly(fd, length, [&](ByteView piece) {
    signature_check.update(piece);
    sha.update(piece);
  });
  if (!read) return std::nullopt;
  auto sha256 = sha.finish();
  if (!sha256) return std::nullopt;
  return Checked{signature_check.finish().ok(), std::move(*sha256)};
}

// Whether the open file is of `length` bytes (when given) and has the digest `sha256`;
// its digest is then kept with it. Never larger than the cap.
bool matches(BuildFile& file, std::optional<std::uint64_t> length, std::string_view sha256) {
  if (file.size > kUpdateSizeCap || (length && file.size != *length)) return false;
  auto sha = file_digest(file.fd.get(), file.size);
  if (!sha || *sha != sha256) return false;
  file.sha256 = std::move(*sha);
  return true;
}

// The cache hit: key".bin" when it passes the signature and the record.
std::optional<BuildFile> cached_build(const Environment& env, const CacheDir& dir, std::string_view key,
                                      const std::optional<ReleasePayload>& payload, std::string_view signature) {
  auto file = take_cache_file(dir, bin_name(key), O_RDONLY);
  if (!file || file->size > kUpdateSizeCap) return std::nullopt;
  // The length is compared before anything is hashed.
  if (payload && file->size != payload->size) return std::nullopt;
  auto checked = check_file(env, file->fd.get(), file->size, signature);
  if (!checked || !checked->signature_ok || (payload && checked->sha256 != payload->sha256)) return std::nullopt;
  file->sha256 = std::move(checked->sha256);
  return file;
}

struct Attempt {
  const Environment& env;
  const url::Url& url;
  const CacheDir& dir;
  const std::string& part;
  const std::atomic<bool>& cancel;
  bool incremental;
  bool may_give_way;  // another attempt remains after this one
  const ProgressSink& progress;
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

// One ranged request into the partial file. The complete artifact, open, or nullopt.
std::optional<BuildFile> run_attempt(const Attempt& a, const framework::http::Client& client) {
  // What an earlier attempt or run left, unless it is not this user's file alone: that
  // is gone now, and the download starts over.
  auto kept = take_cache_file(a.dir, a.part, O_RDWR | O_APPEND);
  const std::uint64_t offset = kept ? kept->size : 0;
  if (offset > kUpdateSizeCap) {
    remove_cache_file(a.dir, a.part);
    return std::nullopt;
  }

  sys::unique_fd file = kept ? std::move(kept->fd) : sys::unique_fd();
  bool writing = false;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::optional<AttemptProgress> step;
  const std::string source = source_name(a.env, a.url);

  framework::http::Request request{a.url.href(), {{"Range", "bytes=" + std::to_string(offset) + "-"}}, std::nullopt};
  const auto outcome = client.get(
      request,
      [&](const framework::http::ResponseHead& head) {
        const RangeDecision decision = judge_range_answer(head, offset);
        if (decision.kind == RangeDecision::Kind::Discard) {
          file.reset();
          remove_cache_file(a.dir, a.part);
        }
        if (decision.kind != RangeDecision::Kind::Write) return framework::http::Flow::Stop;
        const std::uint64_t start = decision.start;
        total = decision.total;
        if (start > 0) {
          // The answer continues the partial file (its first byte is the offset).
          if (!file) return framework::http::Flow::Stop;
        } else if (file) {
          if (::ftruncate(file.get(), 0) != 0) return framework::http::Flow::Stop;
        } else {
          auto created = create_cache_file(a.dir, a.part);
          if (!created) return framework::http::Flow::Stop;
          file = std::move(*created);
        }
        writing = true;
        downloaded = start;
        step.emplace(start, total, source, a.incremental, a.env.clock->now());
        return framework::http::Flow::Continue;
      },
      [&](std::span<const std::uint8_t> piece) {
        if (a.cancel.load(std::memory_order_acquire)) return framework::http::Flow::Stop;
        if (piece.size() > total - downloaded) return framework::http::Flow::Stop;  // beyond the announced total
        if (!sys::write_all(file.get(), piece)) return framework::http::Flow::Stop;
        downloaded += piece.size();
        const auto now = a.env.clock->now();
        auto tick = step->after_piece(downloaded, now);
        if (tick.record) emit(a.progress, *tick.record);
        if (a.may_give_way && now - step->started() > kSlowMirrorAfter &&
            tick.bytes_per_second < kSlowMirrorBytesPerSecond) {
          return framework::http::Flow::Stop;
        }
        return framework::http::Flow::Continue;
      });
  if (!outcome.ok() || !writing || downloaded != total) return std::nullopt;
  if (::fsync(file.get()) != 0) return std::nullopt;
  // Whatever happened to the file meanwhile, only a file of the whole length leaves here.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != total) return std::nullopt;
  BuildFile complete;
  complete.fd = std::move(file);
  complete.size = total;
  return complete;
}

}  // namespace

base::Result<BuildFile> download_artifact(const Environment& env, const url::Url& url, const CacheDir& dir,
                                          std::string_view part, const std::atomic<bool>& cancel, bool incremental,
                                          const ProgressSink& progress) {
  const std::string part_file(part);
  auto client = client_builder(env).build();
  if (!client) return error(kDownloadFailed);
  if (auto c = cancelled(cancel); !c) return base::err(c.error());
  auto mirrors = sources(env, url);
  if (!mirrors) return base::err(mirrors.error());
  const auto ranked = ranked_sources(std::move(*mirrors), *client, env);

  const std::size_t attempts = 2 * ranked.size();
  for (std::size_t i = 0; i < attempts; ++i) {
    if (auto c = cancelled(cancel); !c) return base::err(c.error());
    const bool last = i + 1 == attempts;
    const Attempt attempt{env, ranked[i % ranked.size()], dir, part_file, cancel, incremental, !last, progress};
    if (auto complete = run_attempt(attempt, *client)) {
      if (auto c = cancelled(cancel); !c) return base::err(c.error());
      return std::move(*complete);
    }
  }
  if (auto c = cancelled(cancel); !c) return base::err(c.error());
  return error(kDownloadFailed);
}

base::Result<BuildFile> download_release(const Environment& env, const framework::Update& update,
                                         const fs::path& cache_dir, const std::atomic<bool>& cancel,
                                         const ProgressSink& progress) {
  const auto dir = ensure_cache_dir(cache_dir);
  if (!dir) return base::err(dir.error());

  auto payload = release_payload(env, update.raw_manifest, update.version);
  if (!payload) return base::err(payload.error());
  // Every name and comparison below rests on SHA-256: without it no build can be proven
  // to be the release, so nothing is fetched that could not be checked.
  if (!digest_available()) return error(kSignatureInvalid);
  const auto key = cache_key(*payload, update.signature);
  if (!key) return error(kSignatureInvalid);

  if (auto cached = cached_build(env, *dir, *key, *payload, update.signature)) return std::move(*cached);

  if (*payload) {
    const ReleasePayload& record = **payload;
    for (const Patch& patch : record.patches) {
      if (auto c = cancelled(cancel); !c) return base::err(c.error());
      if (patch.size >= record.size * 9 / 10) continue;
      auto base = take_cache_file(*dir, bin_name(patch.base_sha256), O_RDONLY);
      if (!base || !matches(*base, std::nullopt, patch.base_sha256)) continue;
      const auto patch_url = url::parse(patch.file, &update.download_url);
      if (!patch_url) return error(kSourceInvalid);
      const std::string patch_part = part_name(patch.sha256);
      auto fetched = download_artifact(env, *patch_url, *dir, patch_part, cancel, true, progress);
      if (auto c = cancelled(cancel); !c) return base::err(c.error());
      if (!fetched || !matches(*fetched, patch.size, patch.sha256)) {
        remove_cache_file(*dir, patch_part);
        continue;
      }

      // The rebuilt build goes straight to a new key".verified" as it comes, and through
      // the signature check on its way. A file that cannot be written does not stop the
      // rebuilding: the patch and the signature are judged first, as if the build were
      // written afterwards. What was written never outlives a failure: the name would
      // otherwise hold a part of a build, or one that failed its check.
      const std::string verified = verified_name(*key);
      auto out = create_cache_file(*dir, verified);
      bool write_failed = !out;
      const auto drop = [&] {
        if (out) remove_cache_file(*dir, verified);
      };
      SignatureCheck signature_check(env, update.signature, record.size);
      const auto rebuilt = apply_patch(FilePatchInput(base->fd.get(), base->size),
                                       FilePatchInput(fetched->fd.get(), fetched->size), record, [&](ByteView piece) {
                                         signature_check.update(piece);
                                         if (!write_failed && !sys::write_all(out->get(), piece)) write_failed = true;
                                       });
      if (!rebuilt) {
        drop();
        remove_cache_file(*dir, patch_part);
        continue;
      }
      if (auto v = signature_check.finish(); !v) {
        drop();
        return base::err(v.error());
      }
      if (write_failed || ::fsync(out->get()) != 0) {
        drop();
        return error(kCacheUnavailable);
      }
      auto stored = store_patched_artifact(*dir, *key, patch.sha256);
      if (!stored) return base::err(stored.error());
      BuildFile build;
      build.fd = std::move(*out);
      build.size = record.size;
      build.sha256 = record.sha256;  // apply_patch accepts nothing else
      return build;
    }
  }

  const std::string part = part_name(*key);
  auto build = download_artifact(env, update.download_url, *dir, part, cancel, false, progress);
  if (!build) return base::err(build.error());
  // The partial file as the download left it: one that shrank or grew since cannot pass.
  auto checked = check_file(env, build->fd.get(), build->size, update.signature);
  if (!checked || !checked->signature_ok) {
    remove_cache_file(*dir, part);
    return error(kSignatureInvalid);
  }
  if (*payload && ((*payload)->size != build->size || (*payload)->sha256 != checked->sha256)) {
    remove_cache_file(*dir, part);
    return error(kSignatureInvalid);
  }
  auto stored = store_full_download(*dir, *key, checked->sha256);
  if (!stored) return base::err(stored.error());
  build->sha256 = std::move(checked->sha256);
  return std::move(*build);
}

}  // namespace desktop_updates
