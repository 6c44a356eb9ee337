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

framework::Error error(std::string_view code) { return framework::err(std::string(code)); }

void remove_file(const fs::path& p) { (void)::unlink(p.c_str()); }

// What one pass over an artifact found: whether the signature holds, and the file's
// SHA-256.
struct Checked {
  bool signature_ok = false;
  std::string sha256;
};

// One pass over the file measured at `length` bytes for both checks, so that the
// signature and the digest speak of the same bytes. nullopt when it cannot be read
// whole or its length changed.
std::optional<Checked> check_file(const Environment& env, int fd, std::uint64_t length, std::string_view signature) {
  SignatureCheck signature_check(env, signature, length);
  Sha256Stream sha;
  const bool read = read_exactly(fd, length, [&](ByteView piece) {
    signature_check.update(piece);
    sha.update(piece);
  });
  if (!read) return std::nullopt;
  Checked out;
  out.signature_ok = signature_check.finish().ok();
  out.sha256 = sha.finish();
  return out;
}

// A cached file whose length (when given) and digest are the expected ones, open for
// reading; nullopt otherwise. Never larger than the cap.
std::optional<BuildFile> open_matching(const fs::path& p, std::optional<std::uint64_t> length,
                                       std::string_view sha256) {
  BuildFile file;
  auto fd = sys::open_regular(p, &file.size);
  if (!fd || file.size > kUpdateSizeCap || (length && file.size != *length)) return std::nullopt;
  file.fd = std::move(*fd);
  const auto sha = file_digest(file.fd.get(), file.size);
  if (!sha || *sha != sha256) return std::nullopt;
  return file;
}

// The cache hit: key".bin" when it passes the signature and the record.
std::optional<BuildFile> cached_build(const Environment& env, const fs::path& p,
                                      const std::optional<ReleasePayload>& payload, std::string_view signature) {
  BuildFile file;
  auto fd = sys::open_regular(p, &file.size);
  if (!fd || file.size > kUpdateSizeCap) return std::nullopt;
  // The length is compared before anything is hashed.
  if (payload && file.size != payload->size) return std::nullopt;
  file.fd = std::move(*fd);
  const auto checked = check_file(env, file.fd.get(), file.size, signature);
  if (!checked || !checked->signature_ok || (payload && checked->sha256 != payload->sha256)) return std::nullopt;
  file.sha256 = checked->sha256;
  return file;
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

// One ranged request into the partial file. The length of the complete artifact, or nullopt.
std::optional<std::uint64_t> run_attempt(const Attempt& a, const framework::http::Client& client) {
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
  if (::fsync(file.get()) != 0) return std::nullopt;
  // Whatever happened to the file meanwhile, only a file of the whole length leaves here.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != total) return std::nullopt;
  if (!file.close()) return std::nullopt;
  return total;
}

}  // namespace

framework::Result<std::uint64_t> download_artifact(const framework::AppHandle& app, const Environment& env,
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
    if (const auto length = run_attempt(attempt, *client)) {
      if (auto c = cancelled(cancel); !c) return framework::err(c.error());
      return *length;
    }
  }
  if (auto c = cancelled(cancel); !c) return framework::err(c.error());
  return error(kDownloadFailed);
}

framework::Result<BuildFile> download_release(const framework::AppHandle& app, const Environment& env,
                                              const framework::Update& update, const fs::path& dir,
                                              const std::atomic<bool>& cancel) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return error(kCacheUnavailable);

  auto payload = release_payload(env, update.raw_manifest, update.version);
  if (!payload) return framework::err(payload.error());
  const std::string key = cache_key(*payload, update.signature);

  if (auto cached = cached_build(env, dir / bin_name(key), *payload, update.signature)) return std::move(*cached);

  if (*payload) {
    const ReleasePayload& record = **payload;
    for (const Patch& patch : record.patches) {
      if (auto c = cancelled(cancel); !c) return framework::err(c.error());
      if (patch.size >= record.size * 9 / 10) continue;
      const auto base = open_matching(dir / bin_name(patch.base_sha256), std::nullopt, patch.base_sha256);
      if (!base) continue;
      const auto patch_url = url::parse(patch.file, &update.download_url);
      if (!patch_url) return error(kSourceInvalid);
      const fs::path patch_part = dir / part_name(patch.sha256);
      const auto fetched = download_artifact(app, env, *patch_url, patch_part, cancel, true);
      if (auto c = cancelled(cancel); !c) return framework::err(c.error());
      const auto patch_file = fetched ? open_matching(patch_part, patch.size, patch.sha256) : std::nullopt;
      if (!patch_file) {
        remove_file(patch_part);
        continue;
      }

      // The rebuilt build goes straight to key".verified" as it comes, and through the
      // signature check on its way. A file that cannot be written does not stop the
      // rebuilding: the patch and the signature are judged first, as if the build were
      // written afterwards.
      const fs::path verified = dir / verified_name(key);
      auto out = sys::open(verified, O_RDWR | O_CREAT | O_TRUNC);
      bool write_failed = !out;
      SignatureCheck signature_check(env, update.signature, record.size);
      const auto rebuilt =
          apply_patch(FilePatchInput(base->fd.get(), base->size),
                      FilePatchInput(patch_file->fd.get(), patch_file->size), record, [&](ByteView piece) {
                        signature_check.update(piece);
                        if (!write_failed && !sys::write_all(out->get(), piece)) write_failed = true;
                      });
      if (!rebuilt) {
        if (out) remove_file(verified);
        remove_file(patch_part);
        continue;
      }
      if (auto v = signature_check.finish(); !v) {
        if (out) remove_file(verified);
        return framework::err(v.error());
      }
      if (write_failed) return error(kCacheUnavailable);
      auto stored = store_patched_artifact(dir, key, patch.sha256);
      if (!stored) return framework::err(stored.error());
      // apply_patch proved that what was written has the record's digest.
      return BuildFile{std::move(*out), record.size, record.sha256};
    }
  }

  const fs::path part = dir / part_name(key);
  const auto length = download_artifact(app, env, update.download_url, part, cancel, false);
  if (!length) return framework::err(length.error());
  // The partial file as the download left it: one that shrank or grew since cannot pass.
  BuildFile build;
  auto fd = sys::open_regular(part, &build.size);
  std::optional<Checked> checked;
  if (fd && build.size == *length) {
    build.fd = std::move(*fd);
    checked = check_file(env, build.fd.get(), build.size, update.signature);
  }
  if (!checked || !checked->signature_ok) {
    remove_file(part);
    return error(kSignatureInvalid);
  }
  if (*payload && ((*payload)->size != build.size || (*payload)->sha256 != checked->sha256)) {
    remove_file(part);
    return error(kSignatureInvalid);
  }
  auto stored = store_full_download(dir, key, checked->sha256);
  if (!stored) return framework::err(stored.error());
  build.sha256 = checked->sha256;
  return build;
}

}  // namespace desktop_updates
