#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/bytes.hpp"
#include "desktop_updates/release_file.hpp"
#include "sys/file.hpp"

// Whole-file read of the small inputs (keys, signature files). Plain system calls: a file
// stream would load and initialise the C++ library's locale machinery, which the engine
// never uses, and count it in the driver's peak memory.
inline desktop_updates::Bytes read_whole(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  desktop_updates::Bytes bytes;
  bool ok = fd >= 0;
  std::uint8_t block[4096];
  while (ok) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got == 0) break;
    if (got < 0) {
      ok = errno == EINTR;
      continue;
    }
    bytes.insert(bytes.end(), block, block + got);
  }
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return bytes;
}

// A release file opened as the engine opens one: its descriptor and measured length.
inline desktop_updates::BuildFile open_release(const char* path) {
  desktop_updates::BuildFile file;
  auto fd = sys::open_regular(path, &file.size);
  if (!fd) {
    std::fprintf(stderr, "cannot open %s\n", path);
    std::exit(2);
  }
  file.fd = std::move(*fd);
  return file;
}
