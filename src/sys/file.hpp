#pragma once
// Opening, reading and writing files: every descriptor owned, every interrupted call
// repeated, every read bounded. Failures carry the error number (see io_error.hpp).
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sys/io_error.hpp"
#include "sys/unique_fd.hpp"

namespace sys {

// The text of a write that the system accepted no byte of without naming an error.
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";

// open(2) with close-on-exec and no controlling terminal added, repeated when
// interrupted.
base::Result<unique_fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Opens an existing regular file for reading. The open never blocks (a FIFO planted in
// the file's place cannot stall the caller); a directory fails with EISDIR and any other
// kind of file with EINVAL. `size` receives the length at opening when asked.
base::Result<unique_fd> open_regular(const std::filesystem::path& path, std::uint64_t* size = nullptr);

// The same for a name inside an open folder, never through a symbolic link at the name
// (ELOOP): a link planted there cannot send the read elsewhere.
base::Result<unique_fd> open_regular_at(int folder_fd, const std::filesystem::path& name,
                                        std::uint64_t* size = nullptr);

// One read(2), repeated when interrupted: the count of bytes read, 0 at end of file.
base::Result<std::size_t> read_some(int fd, void* buffer, std::size_t size);

// Appends what the descriptor yields until end of file. More than `cap` bytes in all is
// EFBIG, found by reading at most one byte past the cap; `expected` (the length when
// known) sizes the buffer once. On failure `out` holds what it held before.
template <class Buffer>
base::Result<void> read_to_end(int fd, Buffer& out, std::size_t cap, std::size_t expected = 0);

// The whole of a regular file of at most `cap` bytes, appended to `out` (a buffer type of
// the caller's, so that secrets can stay in wiping storage).
template <class Buffer>
base::Result<void> read_file(const std::filesystem::path& path, Buffer& out, std::size_t cap);

// The last `limit` bytes of a file (all of it when shorter) and its length when read.
// A file that is not a regular one has no size to seek by: it is read to its end or
// until more than `limit` bytes have come (a device may never end), and only the last
// `limit` bytes read are kept. Either way at most `limit` bytes and one read's chunk are
// held and read, so the caller bounds what a call may cost by bounding `limit`.
// A symbolic link at the name is not followed (ELOOP).
struct Tail {
  std::string bytes;
  std::uint64_t length = 0;
};
base::Result<Tail> read_tail(const std::filesystem::path& path, std::uint64_t limit);

// Writes every byte, repeating short and interrupted writes. A write that takes no byte
// and names no error is a failure (kWriteZeroText), never a loop.
base::Result<void> write_all(int fd, std::string_view bytes);
base::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// How replace_file sets the new file's permissions.
struct ReplaceOptions {
  // Exactly these bits; unset: 0666 narrowed by the process umask.
  std::optional<mode_t> mode;
  // An existing regular file's permission bits win over `mode`.
  bool keep_existing_mode = false;
  // When given, set to whether the failure was that no temporary file could be made
  // beside the target (nothing was written then), for callers with another way.
  bool* no_temporary = nullptr;
};

// Replaces the file as one step: a temporary file in the same folder is written, synced
// and renamed over the target, so a reader sees the old content or the new, never a part.
// The folder is synced afterwards so that the rename survives a crash.
base::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                const ReplaceOptions& options = {});
base::Result<void> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                const ReplaceOptions& options = {});

// The same for a name inside an open folder: nothing is looked up by path again, and the
// temporary is created there exclusively, never through a link, with at most 0600 until
// its bytes are written and synced when `mode` is given.
base::Result<void> replace_file_at(int folder_fd, const std::filesystem::path& name, std::string_view bytes,
                                   const ReplaceOptions& options = {});

// Whether `candidate` is a name replace_file_at gives its temporary file for `name`: a
// writer killed before its rename leaves one behind, with all or part of the content.
bool is_replace_temporary(std::string_view candidate, const std::filesystem::path& name);

// ------------------------------------------------------------------------- templates

namespace detail {
inline constexpr std::size_t kReadChunk = 65536;
}

template <class Buffer>
base::Result<void> read_to_end(int fd, Buffer& out, std::size_t cap, std::size_t expected) {
  const std::size_t start = out.size();
  if (expected > cap) expected = cap;
  // One byte beyond the expected length tells end of file without a second allocation.
  out.reserve(start + expected + 1);
  std::size_t got = 0;
  for (;;) {
    std::size_t want = got < expected ? expected - got : (got == expected ? 1 : detail::kReadChunk);
    if (const std::size_t room = cap - got; room < want - 1) want = room + 1;
    out.resize(start + got + want);
    auto n = read_some(fd, out.data() + start + got, want);
    if (!n) {
      out.resize(start);
      return std::move(n).failure();
    }
    if (*n == 0) break;
    got += *n;
    if (got > cap) {
      out.resize(start);
      return os_error(EFBIG);
    }
  }
  out.resize(start + got);
  return {};
}

template <class Buffer>
base::Result<void> read_file(const std::filesystem::path& path, Buffer& out, std::size_t cap) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, &size);
  if (!fd) return std::move(fd).failure();
  if (size > cap) return os_error(EFBIG);
  return read_to_end(fd->get(), out, cap, static_cast<std::size_t>(size));
}

}  // namespace sys
