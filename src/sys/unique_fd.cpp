#include "sys/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "sys/io_error.hpp"

namespace sys {

void unique_fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

base::Result<void> unique_fd::close() {
  if (fd_ < 0) return {};
  // No retry on EINTR: on Linux the descriptor is gone either way, and a second close
  // could hit a descriptor another thread has opened meanwhile.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return os_error(errno);
  return {};
}

}  // namespace sys
