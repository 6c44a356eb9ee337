#pragma once
// Installs a verified release archive over the running installation.
//
// An installation is an install tree: one folder that holds the executable, its
// resources and the marker file kInstallMarker next to the executable. A build tree
// has no marker and is never replaced.
//
// The archive is a gzip-compressed tar of a whole tree, its members named relative to
// the tree's root. It is unpacked into a staging folder beside the install tree; any
// member that could reach outside it or is not a plain file, folder or link refuses the
// whole archive. Once the whole tree is unpacked, every symbolic link is resolved in it
// as the kernel would (through whatever other links it names) and must stay beneath its
// root; a link that names nothing yet may do so only through folders, not through
// another link. The unpacked tree must hold every member the archive listed, the
// executable and the marker, and the bytes it was unpacked from must be the verified
// ones: the SHA-256 of every byte read, taken in the same pass as the unpacking, must
// equal the digest the caller verified. A file rewritten after its check is refused.
// Then the new tree takes the old one's place by an atomic exchange of the two names,
// and the old tree is removed. Where the file system cannot exchange two names the
// update is refused: moving the old tree aside and the new one in would leave nothing
// at the install path in between. Whatever fails, a complete tree stays at the install
// path, and before the swap the old tree is never touched.
//
// Several processes of the same person may run from one install tree (sessions, buses).
// An install holds an exclusive lock on a file beside the tree (".orvel.lock", see
// kInstallLockSuffix) from before it makes its staging folder until the old tree is
// gone. The staging folder ".<tree>.new-XXXXXX" holds the file kStagingMarker, written
// before anything is unpacked, and the new tree in its folder kStagedTree. Only such
// marked folders are ever removed as leftovers, and only by whoever holds the lock; the
// lock file itself is never removed, so every process locks the same file.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace framework {

inline constexpr std::string_view kInstallMarker = "orvel-install-tree";
// The lock file beside the tree is named ".<tree>." followed by this (".orvel.lock").
inline constexpr std::string_view kInstallLockSuffix = "lock";
// Inside a staging folder: the marker that makes it a leftover to remove, and the tree.
inline constexpr std::string_view kStagingMarker = "orvel-install-staging";
inline constexpr std::string_view kStagedTree = "tree";

// An archive may unpack to at most this many bytes of file contents and entries:
// a compressed archive is small, its contents need not be.
inline constexpr std::uint64_t kMaxUnpackedBytes = 1'073'741'824;  // 1 GiB
inline constexpr std::uint64_t kMaxArchiveEntries = 65'536;

// The install tree that holds `executable`: its folder, when that folder carries the
// marker as a regular file. nullopt for a build tree or anything else.
std::optional<std::filesystem::path> install_tree_of(const std::filesystem::path& executable);

// The two kernel calls whose answers decide whether a tree is installed: a test stands in
// for a kernel that lacks one, or for what happens while they run.
class InstallKernel {
 public:
  virtual ~InstallKernel() = default;
  // Opens `path` below the folder `dir` with the given RESOLVE_* flags (openat2), and
  // closes it again: 0 or an errno value.
  virtual int resolve_beneath(int dir, const char* path, std::uint64_t resolve) const = 0;
  // Swaps two names (renameat2 with RENAME_EXCHANGE): 0 or an errno value.
  virtual int exchange_names(const char* from, const char* to) const = 0;
};

// This system's kernel.
const InstallKernel& system_install_kernel();

struct InstallOptions {
  std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes;
  std::uint64_t max_entries = kMaxArchiveEntries;
  // Never null.
  const InstallKernel* kernel = &system_install_kernel();
};

// Where an archive is read from: bytes in memory, or an open file read from its start in
// blocks (a release need not fit in memory). The descriptor stays the caller's.
struct ReleaseArchive {
  template <class Bytes>
  // NOLINTNEXTLINE(google-explicit-constructor)
  requires std::convertible_to<const Bytes&, std::span<const std::uint8_t>> ReleaseArchive(const Bytes& bytes)
      : bytes(bytes) {}
  explicit ReleaseArchive(int fd) : fd(fd) {}

  std::span<const std::uint8_t> bytes;
  int fd = -1;
};

// Removes the staging folders that an install interrupted in an earlier run left beside
// the install tree of `executable` (nothing for a build tree). An install does the same
// before it starts; doing it at start-up too means a kill right after the exchange
// does not leave a whole old tree behind until the next update. Does nothing while
// another install holds the lock, or when the lock file is not this account's own
// regular file.
void remove_install_leftovers(const std::filesystem::path& executable);

// Installs `archive`, whose bytes were verified to have the SHA-256 `verified_sha256`
// (64 lower-case hexadecimal characters), over the install tree of `executable`. The
// error says why, for the log; nothing of it is meant for a page.
base::Result<void> install_release_archive(const ReleaseArchive& archive, std::string_view verified_sha256,
                                           const std::filesystem::path& executable, const InstallOptions& options = {});

}  // namespace framework
