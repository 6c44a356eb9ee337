/*
 * Manages the flat update-cache folder through one open directory descriptor: every open, stat,
 * rename and unlink is made relative to CacheDir::fd, never to the path. Artifacts are named by a
 * key plus a state suffix. take_cache_file and create_cache_file hand out descriptors, and the two
 * store functions turn a ".verified" or ".part" file into a ".bin" by rename, then sweep with
 * retain_cache. retain_cache lists the folder twice: first to cut the ".bin" files down to the
 * kept one plus the newest other, then, after those removals, to drop ".verified" leftovers and
 * stale ".part" files.
 */
#include "desktop_updates/cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "desktop_updates/digest.hpp"
#include "desktop_updates/limits.hpp"
#include "sys/private_files.hpp"

namespace desktop_updates {

namespace fs = std::filesystem;

namespace {

// The text after the last dot of the file name, compared exactly.
bool has_extension(const std::string& file_name, std::string_view ext) {
  // Only the text after the last dot counts: "a.tar.bin" gives "bin", and a name without a dot
  // never matches.
  const std::size_t dot = file_name.rfind('.');
  return dot != std::string::npos && std::string_view(file_name).substr(dot + 1) == ext;
}

// Modification time, following symbolic links.
std::optional<std::chrono::system_clock::time_point> modified(const CacheDir& dir, const std::string& name) {
  struct stat st {};
  // Flags 0 follow a link to its target; a failed stat gives nullopt, which retain_cache sorts
  // last and never ages out.
  if (::fstatat(dir.fd.get(), name.c_str(), &st, 0) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct CloseDir {
  void operator()(DIR* d) const { (void)::closedir(d); }
};

// The folder's file names in listing order; nullopt when it cannot be listed.
// An error part-way counts as a failed listing, so no decision rests on half of it.
std::optional<std::vector<std::string>> list(const CacheDir& dir) {
  // A descriptor of its own: the listing moves its offset, and closedir closes it.
  int raw;
  // Opening "." relative to the held descriptor gives a second descriptor for the same folder,
  // retried while interrupted by a signal.
  do raw = ::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  // On success fdopendir owns raw and closedir will close it; on failure raw is still this
  // function's to close.
  const std::unique_ptr<DIR, CloseDir> stream(::fdopendir(raw));
  if (!stream) {
    (void)::close(raw);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // checked once the loop ends.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  if (errno != 0) return std::nullopt;
  return names;
}

bool exists(const CacheDir& dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir.fd.get(), name.c_str(), &st, 0) == 0;
}

}  // namespace

std::string bin_name(std::string_view key) { return std::string(key) + std::string(kBinSuffix); }
std::string part_name(std::string_view key) { return std::string(key) + std::string(kPartSuffix); }
std::string verified_name(std::string_view key) { return std::string(key) + std::string(kVerifiedSuffix); }

std::optional<std::string> cache_key(const std::optional<ReleasePayload>& payload, std::string_view signature_text) {
  // With a record the key is its sha256; without one it is the digest of the signature text,
  // nullopt when no digest can be made.
  if (payload) return payload->sha256;
  return digest(signature_text);
}

base::Result<CacheDir> ensure_cache_dir(const fs::path& dir) {
  auto fd = sys::ensure_private_folder(dir);
  if (!fd) return base::err(std::string(kCacheUnavailable));
  return CacheDir{dir, std::move(*fd)};
}

std::optional<CacheDir> open_cache_dir(const fs::path& dir) {
  auto fd = sys::open_own_folder(dir);
  // The mode is narrowed through the descriptor, so it is the opened folder that changes; a failed
  // fchmod rejects the folder.
  if (!fd || ::fchmod(fd->get(), 0700) != 0) return std::nullopt;
  return CacheDir{dir, std::move(*fd)};
}

std::optional<BuildFile> take_cache_file(const CacheDir& dir, std::string_view name, int flags) {
  const std::string n(name);
  BuildFile file;
  auto fd = sys::open_private_file_at(dir.fd.get(), n, flags, &file.size);
  if (fd) {
    file.fd = std::move(*fd);
    return file;
  }
  // Nothing at the name: nothing to remove either.
  if (fd.failure().os_error == ENOENT) return std::nullopt;
  // A private file that could not be opened for a reason of the moment (no descriptor
  // left) stays, and so does a directory (no file's bytes to trust or not); anything
  // else at the name goes.
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW inspects a link itself, so a link is removed rather than its target; a
  // name that cannot be inspected is left alone.
  if (::fstatat(dir.fd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || sys::is_private_file(st) ||
      S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  remove_cache_file(dir, n);
  return std::nullopt;
}

base::Result<sys::unique_fd> create_cache_file(const CacheDir& dir, std::string_view name) {
  const std::string n(name);
  // Removing first means a link standing at the name is never followed by the creation.
  remove_cache_file(dir, n);
  return sys::create_private_file_at(dir.fd.get(), n);
}

void remove_cache_file(const CacheDir& dir, std::string_view name) {
  (void)::unlinkat(dir.fd.get(), std::string(name).c_str(), 0);
}

void import_installer_seed(const fs::path& path) {
  const auto dir = open_cache_dir(path);
  if (!dir) return;
  const auto seed = take_cache_file(*dir, kInstallerSeedName, O_RDONLY);
  // The size is checked before any hashing, so an oversized seed is never read and stays where it
  // is.
  if (!seed || seed->size > kUpdateSizeCap) return;
  const auto sha = file_digest(seed->fd.get(), seed->size);
  if (!sha) return;
  const std::string target = bin_name(*sha);
  const std::string seed_name(kInstallerSeedName);
  // When a build with the same digest is already cached, the seed is dropped instead of replacing
  // it; a failed rename is ignored and the sweep still runs.
  if (exists(*dir, target)) {
    remove_cache_file(*dir, seed_name);
  } else {
    (void)::renameat(dir->fd.get(), seed_name.c_str(), dir->fd.get(), target.c_str());
  }
  retain_cache(*dir, dir->path / target, std::chrono::system_clock::now());
}

void retain_cache(const CacheDir& dir, const fs::path& keep, std::chrono::system_clock::time_point now) {
  const auto names = list(dir);
  if (!names) return;

  struct Candidate {
    std::string name;
    std::optional<std::chrono::system_clock::time_point> mtime;
  };
  std::vector<Candidate> candidates;
  for (const auto& name : *names) {
    // keep is compared as a full path built the same way as dir.path / name; the seed name also
    // ends in "bin" and is a candidate like any other.
    if (!has_extension(name, "bin") || dir.path / name == keep) continue;
    candidates.push_back({name, modified(dir, name)});
  }
  // Newest first; unreadable times last; ties keep the listing order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Both times known: the newer goes first. Otherwise a known time goes before an unknown one,
    // and two unknowns keep their order.
    if (a.mtime && b.mtime) return *a.mtime > *b.mtime;
    return a.mtime.has_value() && !b.mtime.has_value();
  });
  // Starting at 1 spares candidates[0], the newest other build; with zero or one candidate nothing
  // is removed.
  for (std::size_t i = 1; i < candidates.size(); ++i) remove_cache_file(dir, candidates[i].name);

  // A fresh listing, taken after the removals above.
  const auto again = list(dir);
  if (!again) return;
  for (const auto& name : *again) {
    if (has_extension(name, "verified")) {
      remove_cache_file(dir, name);
      continue;
    }
    if (!has_extension(name, "part")) continue;
    // With now − mtime exactly 604800 s the file stays; an unreadable time also keeps it.
    const auto mtime = modified(dir, name);
    // Exactly seven days is not yet too old, and a future time never is.
    if (mtime && *mtime < now && now - *mtime > kPartMaxAge) remove_cache_file(dir, name);
  }
}

void retain_cache(const fs::path& dir, const fs::path& keep, std::chrono::system_clock::time_point now) {
  if (const auto opened = open_cache_dir(dir)) retain_cache(*opened, keep, now);
}

void retain_cache(const fs::path& dir, const fs::path& keep) {
  retain_cache(dir, keep, std::chrono::system_clock::now());
}

base::Result<fs::path> store_patched_artifact(const CacheDir& dir, std::string_view key,
                                              std::string_view patch_sha256) {
  const std::string verified = verified_name(key);
  const std::string bin = bin_name(key);
  remove_cache_file(dir, bin);
  // The old key".bin" is already gone when the rename fails, and the ".verified" file is removed
  // too, so neither name is left.
  if (::renameat(dir.fd.get(), verified.c_str(), dir.fd.get(), bin.c_str()) != 0) {
    remove_cache_file(dir, verified);
    return base::err(std::string(kCacheUnavailable));
  }
  // The patch's partial download is named by the patch's digest, not by the key.
  remove_cache_file(dir, part_name(patch_sha256));
  retain_cache(dir, dir.path / bin, std::chrono::system_clock::now());
  return dir.path / bin;
}

base::Result<fs::path> store_full_download(const CacheDir& dir, std::string_view key, std::string_view content_sha256) {
  const std::string part = part_name(key);
  // The ".bin" takes the content digest, which differs from the key when the key was made from the
  // signature text.
  const std::string bin = bin_name(content_sha256);
  remove_cache_file(dir, bin);
  if (::renameat(dir.fd.get(), part.c_str(), dir.fd.get(), bin.c_str()) != 0) {
    // On failure the ".part" file stays in place.
    return base::err(std::string(kCacheUnavailable));
  }
  retain_cache(dir, dir.path / bin, std::chrono::system_clock::now());
  return dir.path / bin;
}

}  // namespace desktop_updates
