#pragma once
// The update cache: one flat directory ("updates" under the application cache
// directory) of artifacts named by their SHA-256 with a suffix that tells their
// state, plus the seed file the installer may leave there.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop_updates/release_payload.hpp"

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
// manifest's signature text exactly as given.
std::string cache_key(const std::optional<ReleasePayload>& payload, std::string_view signature_text);

// Moves "installer-seed.bin" to its digest name (or drops it when that name already
// exists), then sweeps. Silent: every failure just ends it.
void import_installer_seed(const std::filesystem::path& dir);

// Keeps `keep` and the newest other ".bin" file, deletes the other ".bin" entries,
// and deletes ".part" files last modified more than seven days before `now`.
// Silent: every failure is ignored.
void retain_cache(const std::filesystem::path& dir, const std::filesystem::path& keep,
                  std::chrono::system_clock::time_point now);
void retain_cache(const std::filesystem::path& dir, const std::filesystem::path& keep);

// A patched build that passed verification, already written to key".verified" by the
// patch application: key".bin" dropped, key".verified" renamed to it, the patch's
// ".part" dropped, then a sweep. Returns the stored path, or
// "desktop_update_cache_unavailable" when the rename fails.
framework::Result<std::filesystem::path> store_patched_artifact(const std::filesystem::path& dir, std::string_view key,
                                                                std::string_view patch_sha256);

// A full download in key".part" that passed verification, `content_sha256` the digest
// of what was verified: renamed to that digest + ".bin", then a sweep. Returns the stored
// path, or "desktop_update_cache_unavailable" when the rename fails (the ".part" file
// stays).
framework::Result<std::filesystem::path> store_full_download(const std::filesystem::path& dir, std::string_view key,
                                                             std::string_view content_sha256);

}  // namespace desktop_updates
