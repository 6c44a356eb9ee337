/*
 * Creates and opens folders and files meant for the effective user alone. create_folders makes any
 * missing ancestors recursively. ensure_private_folder then opens the folder without following a
 * link at its name, refuses one owned by another user, and forces its mode to 0700. The two *_at
 * functions work relative to a folder descriptor such as the one ensure_private_folder returns.
 * open_private_file_at accepts only a private regular file, while create_private_file_at creates a
 * new file exclusively with exactly 0600.
 */
#include "sys/private_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/file.hpp"
#include "sys/io_error.hpp"

namespace sys {

namespace fs = std::filesystem;
using base::Result;

namespace {

bool is_dir(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link that resolves to a folder counts as a folder here.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0, or the error number of the mkdir that failed.
int create_folders_errno(const fs::path& dir, mode_t mode) {
  // An empty path or the root needs no creating and counts as success.
  if (dir.empty() || dir == dir.root_path()) return 0;
  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  int e = errno;
  // An existing entry, or one made concurrently, counts as success only when it is a directory.
  if (e != ENOENT) return is_dir(dir) ? 0 : e;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    // Ancestors get 0777 narrowed by the umask, and only the final folder gets `mode`. For
    // example, creating a/b/c with 0700 when only a exists: mkdir a/b/c fails with ENOENT, the
    // recursion makes a/b, and the retry makes a/b/c.
    if (int pe = create_folders_errno(dir.parent_path(), 0777); pe != 0) return pe;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  e = errno;
  return is_dir(dir) ? 0 : e;
}

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

}  // namespace

Result<void> create_folders(const fs::path& dir, mode_t mode) {
  if (int e = create_folders_errno(dir, mode); e != 0) return os_error(e);
  return {};
}

Result<unique_fd> open_own_folder(const fs::path& dir) {
  auto fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  ORVEL_TRY(fd);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (st.st_uid != ::geteuid()) return os_error(EPERM);
  return fd;
}

Result<unique_fd> ensure_private_folder(const fs::path& dir) {
  ORVEL_TRY(create_folders(dir, 0700));
  auto fd = open_own_folder(dir);
  ORVEL_TRY(fd);
  // mkdir's mode is narrowed by the umask and an existing folder keeps its own mode, so this sets
  // 0700 in both cases.
  if (::fchmod(fd->get(), 0700) != 0) return os_error(errno);
  return fd;
}

bool is_private_file(const struct stat& st) {
  // A link count of 1 refuses a file that is also reachable under another name.
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & kOthersWrite) == 0;
}

Result<unique_fd> open_private_file_at(int folder_fd, const fs::path& name, int flags, std::uint64_t* size) {
  int raw;
  // O_NONBLOCK keeps a FIFO at the name from stalling the open, and O_NOFOLLOW refuses a symbolic
  // link with ELOOP.
  do raw = ::openat(folder_fd, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return os_error(errno);
  unique_fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  if (!is_private_file(st)) return os_error(EPERM);
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

Result<unique_fd> create_private_file_at(int folder_fd, const fs::path& name) {
  int raw;
  do raw = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return os_error(errno);
  unique_fd fd(raw);
  // A umask can only narrow the mode; exactly 0600 keeps the file this user's to write.
  if (::fchmod(fd.get(), 0600) != 0) {
    const int e = errno;
    (void)::unlinkat(folder_fd, name.c_str(), 0);
    return os_error(e);
  }
  return fd;
}

}  // namespace sys
