/*
 * Binds the Kernel interface to the real system calls, each forwarding its arguments unchanged and
 * returning the call's own result with errno as the call left it.
 */
#include "xiaomi_remote/evdev/kernel.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace xiaomi_remote::evdev {

namespace {
class SystemKernel final : public Kernel {
 public:
  // O_CLOEXEC is always added, so an opened device node is not inherited by programs this process
  // executes.
  int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags | O_CLOEXEC); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
  int close(int fd) override { return ::close(fd); }
  bool can_read_and_write(const std::string& path) override { return ::access(path.c_str(), R_OK | W_OK) == 0; }
};
}  // namespace

std::shared_ptr<Kernel> system_kernel() { return std::make_shared<SystemKernel>(); }

}  // namespace xiaomi_remote::evdev
