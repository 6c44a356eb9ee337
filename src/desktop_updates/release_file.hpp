#pragma once
// Release files on disk. Every pass over an artifact (digests, signature, patch input,
// the install) reads it in fixed chunks through an open descriptor, so no pass holds a
// whole artifact; and a build that passed its checks travels on as the very file that
// was checked.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "sys/unique_fd.hpp"

namespace desktop_updates {

using base::as_bytes;
using base::as_text;
using base::Bytes;
using base::ByteView;

// Large enough that the system calls cost nothing next to the hashing, small enough to
// stay a fixed, small part of the resident memory.
inline constexpr std::size_t kFileChunk = 262'144;

// A complete artifact that passed its checks, held open: renaming or deleting its name
// afterwards does not change what the descriptor reads. Nobody else can write into it
// either: the engine takes only files of this user's that no one else may write, with
// no second name, opened inside the checked cache folder and never through a link (see
// cache.hpp), and every writer of the engine makes a new file instead of writing into
// a finished one. Whoever still may (this user, root): `sha256` is the digest of the
// bytes as they were checked, which the install compares with the bytes it unpacks.
struct BuildFile {
  sys::unique_fd fd;
  std::uint64_t size = 0;
  std::string sha256{};
};

using ByteSink = std::function<void(ByteView)>;

// Hands `sink` the bytes [offset, offset + length) of `fd` in order, in pieces of at most
// kFileChunk bytes, without moving the file offset. False when the file ends first or a
// read fails; the pieces handed over until then are all the sink saw.
bool read_range(int fd, std::uint64_t offset, std::uint64_t length, const ByteSink& sink);

// The whole file as it was measured (`length` bytes from its start), and then proof that
// nothing follows: a file that shrank or grew since it was measured is refused.
bool read_exactly(int fd, std::uint64_t length, const ByteSink& sink);

// desktop_updates::digest of the file measured at `length` bytes, read as read_exactly
// does; nullopt when it cannot be read or its length changed.
std::optional<std::string> file_digest(int fd, std::uint64_t length);

// Exactly `n` bytes from `offset` into `out`; false when fewer exist or reading fails.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n);

}  // namespace desktop_updates
