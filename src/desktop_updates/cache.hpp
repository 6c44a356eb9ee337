#pragma once
// The update cache: one flat directory ("updates" under the application cache
// directory) of artifacts named by their SHA-256 with a suffix that tells their
// state, plus the seed file the installer may leave there.
//
// What the engine takes from the cache it installs, so only this user may have put it
// there: the folder must be this user's own real directory, writable by nobody else,
// and every file the engine takes must be a regular file of this user's with a single
// name that nobody else may write. Anything else at a name the engine takes (a
// directory aside) is removed and counts as absent, so the artifact is fetched afresh.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop_updates/release_file.hpp"
#include "desktop_updates/release_payload.hpp"
#include "sys/unique_fd.hpp"

namespace desktop_updates {

inline constexpr std::string_view kCacheDirName = "updates";
inline constexpr std::string_view kBinSuffix = ".bin";            // a complete artifact
inline constexpr std::string_view kPartSuffix = ".part";          // a download in progress
inline constexpr std::string_view kVerifiedSuffix = ".verified";  // a patched build before its rename
inline constexpr std::string_view kInstallerSeedName = "installer-seed.bin";
// A ".part" file untouched for longer than this belongs to an abandoned download.
inline constexpr std::chrono::seconds kPartMaxAge{604'800};

std::string bin_name(std::string_view key);
std::string part_name(std::string_view key);
std::string verified_name(std::string_view key);

// The record's sha256 when the release has one; otherwise the digest of the
// manifest's signature text exactly as given (nullopt when no digest can be made).
std::optional<std::string> cache_key(const std::optional<ReleasePayload>& payload, std::string_view signature_text);

// The cache folder, open. Every name in it is reached through `fd`, so the folder that
// was checked is the one used, whatever becomes of its path meanwhile.
struct CacheDir {
  std::filesystem::path path;
  sys::unique_fd fd;
};

// Creates the folder (0700; missing parents as mkdir -p does) when needed and opens it
// as open_cache_dir does, or "desktop_update_cache_unavailable".
base::Result<CacheDir> ensure_cache_dir(const std::filesystem::path& dir);

// The existing folder, when it is a directory of this user's and not a link at its
// place; narrowed to 0700, so that nobody else can put files there from now on.
// nullopt otherwise (nothing is created).
std::optional<CacheDir> open_cache_dir(const std::filesystem::path& dir);

// Opens the cache file `name` that the engine is about to take, with `flags` (O_RDONLY,
// or O_RDWR | O_APPEND for a partial file it goes on writing), when it is a private file
// (sys::open_private_file_at). Anything else standing at the name but a directory is
// removed, and nullopt answered as when nothing is there. `size` is the length at
// opening; `sha256` stays empty.
std::optional<BuildFile> take_cache_file(const CacheDir& dir, std::string_view name, int flags);

// Creates `name` afresh, readable and writable by this user only: whatever stood at the
// name (a file, a link) is removed first and never written through.
base::Result<sys::unique_fd> create_cache_file(const CacheDir& dir, std::string_view name);

// Removes the name (never a directory); failures are ignored.
void remove_cache_file(const CacheDir& dir, std::string_view name);

// Moves "installer-seed.bin" to its digest name (or drops it when that name already
// exists), then sweeps. Silent: every failure just ends it.
void import_installer_seed(const std::filesystem::path& dir);

// Keeps `keep` and the newest other ".bin" file, deletes the other ".bin" entries,
// deletes ".part" files last modified more than seven days before `now`, and deletes
// ".verified" files (a patched build has that name only while the one update flow
// writes and checks it; one found by a sweep was left by a run that failed or died).
// Silent: every failure is ignored.
void retain_cache(const CacheDir& dir, const std::filesystem::path& keep, std::chrono::system_clock::time_point now);
void retain_cache(const std::filesystem::path& dir, const std::filesystem::path& keep,
                  std::chrono::system_clock::time_point now);
void retain_cache(const std::filesystem::path& dir, const std::filesystem::path& keep);

// A patched build that passed verification, already in key".verified": key".bin"
// dropped, key".verified" renamed to it, the patch's ".part" dropped, then a sweep.
// Returns the stored path, or "desktop_update_cache_unavailable" when the rename fails
// (key".verified" is dropped then too).
base::Result<std::filesystem::path> store_patched_artifact(const CacheDir& dir, std::string_view key,
                                                           std::string_view patch_sha256);

// A full download in key".part" that passed verification, `content_sha256` the digest
// of what was verified: renamed to that digest + ".bin", then a sweep. Returns the stored
// path, or "desktop_update_cache_unavailable" when the rename fails (the ".part" file
// stays).
base::Result<std::filesystem::path> store_full_download(const CacheDir& dir, std::string_view key,
                                                        std::string_view content_sha256);

}  // namespace desktop_updates
