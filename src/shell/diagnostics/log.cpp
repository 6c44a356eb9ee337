#include "shell/diagnostics/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "sys/file.hpp"

namespace shell {

std::string log_line(std::uint64_t seconds_since_epoch, std::string_view message) {
  std::string line = std::to_string(seconds_since_epoch);
  line += " desktop ";
  line += message;
  line += '\n';
  return line;
}

std::uint64_t epoch_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  // duration_cast truncates: the fraction of a second is dropped, never rounded up.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void desktop_log(const framework::AppHandle& app, std::string_view message) {
  desktop_log(app.path().app_log_dir(), message);
}

void desktop_log(const base::Result<std::filesystem::path>& log_dir, std::string_view message) {
  const std::string line = log_line(epoch_seconds(), message);
  (void)sys::write_all(STDERR_FILENO, line);
  if (!log_dir) return;

  std::error_code ignored;
  std::filesystem::create_directories(*log_dir, ignored);  // 0777 before the umask

  const auto file = *log_dir / kFrontendLogName;
  // Non-blocking open: a FIFO put in the file's place must not hang the main thread.
  // Only a regular file is appended to, never one reached through a symbolic link.
  auto fd = sys::open(file, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)sys::write_all(fd->get(), line);
}

}  // namespace shell
