#include "shell/io_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell {

namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); both are
// thread-safe, unlike strerror.
[[maybe_unused]] const char* pick(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }

}  // namespace

std::string io_error_text(int errnum) {
  char buffer[256] = {};
  const char* text = pick(strerror_r(errnum, buffer, sizeof buffer), buffer);
  std::string out = text != nullptr && *text != '\0' ? text : "Unknown error " + std::to_string(errnum);
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace shell
