#pragma once
// Folders and files that only this user may change. Another account (or anyone, through
// a folder or file left writable) must not be able to put its bytes where the caller
// trusts its own: so a folder is opened without following a link at its place and must
// be this user's, and a file is opened inside that folder's descriptor, never through a
// link, and must be a regular file of this user's that nobody else can write or reach
// under another name. Failures carry the error number (see io_error.hpp).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "base/result.hpp"
#include "sys/unique_fd.hpp"

namespace sys {

// mkdir -p: the missing parents with 0777 before the umask, the folder itself with
// `mode`. An existing directory is no error; anything else in the way is mkdir's own.
base::Result<void> create_folders(const std::filesystem::path& dir, mode_t mode);

// The folder itself, opened without following a symbolic link at its place, and only when
// it is a directory owned by this user: otherwise its system error (EPERM for another
// owner).
base::Result<unique_fd> open_own_folder(const std::filesystem::path& dir);

// Creates the folder 0700 (and its missing parents) when needed, opens it as
// open_own_folder does, and narrows it to 0700 again: someone may have widened it since.
base::Result<unique_fd> ensure_private_folder(const std::filesystem::path& dir);

// Whether what `st` describes is a private file: a regular file owned by this user, with
// one name only and no write permission for group or others.
bool is_private_file(const struct stat& st);

// Opens `name` in the open folder with `flags` (an access mode and O_APPEND at most), never
// through a symbolic link at the name (ELOOP) and never blocking on a FIFO, and keeps it
// only when it is a private file: a directory is EISDIR, another kind of file EINVAL, a
// file of another owner, with another name or writable by others EPERM. `size` receives
// the length at opening when asked.
base::Result<unique_fd> open_private_file_at(int folder_fd, const std::filesystem::path& name, int flags,
                                             std::uint64_t* size = nullptr);

// Creates `name` in the open folder exclusively (EEXIST when anything stands there, a link
// included), readable and writable by this user only whatever the umask, and opens it for
// reading and writing.
base::Result<unique_fd> create_private_file_at(int folder_fd, const std::filesystem::path& name);

}  // namespace sys
