#pragma once
// The only door to /dev/input: the four kernel calls the HID back end makes. Tests put
// a fake device behind it.
#include <sys/types.h>

#include <memory>
#include <string>

namespace xiaomi_remote::evdev {

class Kernel {
 public:
  virtual ~Kernel() = default;
  // Each returns what the system call returns, with errno set on failure.
  virtual int open(const std::string& path, int flags) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual int close(int fd) = 0;
  virtual bool can_read_and_write(const std::string& path) = 0;
};

std::shared_ptr<Kernel> system_kernel();

}  // namespace xiaomi_remote::evdev
