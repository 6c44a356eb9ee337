/*
 * Reads release files by offset with pread, so the descriptor's shared file offset never moves.
 * The whole-file read and the digest are built on read_at, chunk by chunk.
 */
#include "desktop_updates/release_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "desktop_updates/digest.hpp"

namespace desktop_updates {

bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    // An interrupted call is retried. A return of zero means the file ended before `n` bytes,
    // which counts as a failure, like any other error.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool read_range(int fd, std::uint64_t offset, std::uint64_t length, const ByteSink& sink) {
  if (length == 0) return true;
  // Not value-initialised: every byte handed on was read first.
  const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFileChunk));
  // One buffer of at most kFileChunk bytes is reused for every piece. A short range allocates only
  // its own length.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[chunk]);
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk));
    if (!read_at(fd, offset, buffer.get(), n)) return false;
    sink(ByteView(buffer.get(), n));
    offset += n;
    length -= n;
  }
  return true;
}

bool read_exactly(int fd, std::uint64_t length, const ByteSink& sink) {
  if (!read_range(fd, 0, length, sink)) return false;
  std::uint8_t beyond = 0;
  for (;;) {
    // A one-byte read at `length` must find the end of the file. A byte there means the file grew,
    // and a read error refuses the file too.
    const ssize_t got = ::pread(fd, &beyond, 1, static_cast<off_t>(length));
    if (got < 0 && errno == EINTR) continue;
    return got == 0;
  }
}

std::optional<std::string> file_digest(int fd, std::uint64_t length) {
  Sha256Stream sha;
  if (!read_exactly(fd, length, [&](ByteView piece) { sha.update(piece); })) return std::nullopt;
  return sha.finish();
}

}  // namespace desktop_updates
