#include "desktop_updates/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "desktop_updates/digest.hpp"
#include "desktop_updates/limits.hpp"
#include "desktop_updates/release_file.hpp"
#include "sys/file.hpp"

namespace desktop_updates {

namespace fs = std::filesystem;

namespace {

// The text after the last dot of the file name, compared exactly.
bool has_extension(const std::string& file_name, std::string_view ext) {
  const std::size_t dot = file_name.rfind('.');
  return dot != std::string::npos && std::string_view(file_name).substr(dot + 1) == ext;
}

// Modification time, following symbolic links.
std::optional<std::chrono::system_clock::time_point> modified(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Plain file deletion: a directory that carries an artifact's name is not removed.
void remove_file(const fs::path& p) { (void)::unlink(p.c_str()); }

// The directory's file names in listing order; nullopt when it cannot be listed.
// An error part-way counts as a failed listing, so no decision rests on half of it.
std::optional<std::vector<std::string>> list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return names;
}

bool stat_ok(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string bin_name(std::string_view key) { return std::string(key) + std::string(kBinSuffix); }
std::string part_name(std::string_view key) { return std::string(key) + std::string(kPartSuffix); }
std::string verified_name(std::string_view key) { return std::string(key) + std::string(kVerifiedSuffix); }

std::string cache_key(const std::optional<ReleasePayload>& payload, std::string_view signature_text) {
  return payload ? payload->sha256 : digest(signature_text);
}

void import_installer_seed(const fs::path& dir) {
  const fs::path seed = dir / kInstallerSeedName;
  struct stat st {};
  if (::stat(seed.c_str(), &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) > kUpdateSizeCap) return;
  std::uint64_t length = 0;
  const auto fd = sys::open_regular(seed, &length);
  if (!fd || length > kUpdateSizeCap) return;
  const auto sha = file_digest(fd->get(), length);
  if (!sha) return;
  const fs::path target = dir / bin_name(*sha);
  if (stat_ok(target)) {
    remove_file(seed);
  } else {
    (void)::rename(seed.c_str(), target.c_str());
  }
  retain_cache(dir, target);
}

void retain_cache(const fs::path& dir, const fs::path& keep, std::chrono::system_clock::time_point now) {
  const auto names = list(dir);
  if (!names) return;

  struct Candidate {
    fs::path path;
    std::optional<std::chrono::system_clock::time_point> mtime;
  };
  std::vector<Candidate> candidates;
  for (const auto& name : *names) {
    fs::path p = dir / name;
    if (!has_extension(name, "bin") || p == keep) continue;
    auto mtime = modified(p);
    candidates.push_back({std::move(p), mtime});
  }
  // Newest first; unreadable times last; ties keep the listing order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime && b.mtime) return *a.mtime > *b.mtime;
    return a.mtime.has_value() && !b.mtime.has_value();
  });
  for (std::size_t i = 1; i < candidates.size(); ++i) remove_file(candidates[i].path);

  const auto again = list(dir);
  if (!again) return;
  for (const auto& name : *again) {
    if (!has_extension(name, "part")) continue;
    const fs::path p = dir / name;
    const auto mtime = modified(p);
    // Exactly seven days is not yet too old, and a future time never is.
    if (mtime && *mtime < now && now - *mtime > kPartMaxAge) remove_file(p);
  }
}

void retain_cache(const fs::path& dir, const fs::path& keep) {
  retain_cache(dir, keep, std::chrono::system_clock::now());
}

framework::Result<fs::path> store_patched_artifact(const fs::path& dir, std::string_view key,
                                                   std::string_view patch_sha256) {
  const fs::path verified = dir / verified_name(key);
  const fs::path bin = dir / bin_name(key);
  remove_file(bin);
  if (::rename(verified.c_str(), bin.c_str()) != 0) return framework::err(std::string(kCacheUnavailable));
  remove_file(dir / part_name(patch_sha256));
  retain_cache(dir, bin);
  return bin;
}

framework::Result<fs::path> store_full_download(const fs::path& dir, std::string_view key,
                                                std::string_view content_sha256) {
  const fs::path part = dir / part_name(key);
  const fs::path bin = dir / bin_name(content_sha256);
  remove_file(bin);
  if (::rename(part.c_str(), bin.c_str()) != 0) return framework::err(std::string(kCacheUnavailable));
  retain_cache(dir, bin);
  return bin;
}

}  // namespace desktop_updates
