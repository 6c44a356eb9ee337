#pragma once
// An owned file descriptor: closed exactly once, on every path.
#include <utility>

#include "base/result.hpp"

namespace sys {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (its error is lost) and owns `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports the failure, for writers whose data may only be known lost
  // at close (network file systems report late write errors here).
  base::Result<void> close();

 private:
  int fd_ = -1;
};

}  // namespace sys
