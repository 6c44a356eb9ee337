#include "sys/io_error.hpp"

#include <cstring>

namespace sys {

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

base::Error os_error(int errnum) { return base::Error{io_error_text(errnum), errnum}; }

base::Error os_error(int errnum, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += io_error_text(errnum);
  return base::Error{std::move(text), errnum};
}

}  // namespace sys
