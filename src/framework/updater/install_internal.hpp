#pragma once
// The install's steps that its tests and fuzz targets check on their own; callers use
// install.hpp.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/updater/install.hpp"

namespace framework {

// Checks one archive member without touching the disk: `path` and `link` as the
// archive names them, `type` a stat file type (S_IFREG, S_IFDIR, S_IFLNK, ...),
// `hardlink` whether the member is a hard link to `link`. The member's path within
// the tree ("" for the root itself), or why it is refused.
base::Result<std::string> vet_archive_member(std::string_view path, unsigned type, bool hardlink,
                                             std::string_view link);

// Unpacks `archive` into the empty folder `into` with every refusal of
// vet_archive_member, the duplicate-member, hard-link, link-resolution and size bounds,
// and checks that every member listed is there. The SHA-256 of every byte of the archive
// (read to its end, past where the tar ends) as framework::to_hex writes it. On failure
// the folder is removed again.
base::Result<std::string> unpack_release_archive(const ReleaseArchive& archive, const std::filesystem::path& into,
                                                 const InstallOptions& options = {});

}  // namespace framework
