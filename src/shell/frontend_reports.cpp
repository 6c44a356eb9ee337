#include "shell/frontend_reports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "shell/io_error.hpp"
#include "text/utf8.hpp"
#include "shell/log.hpp"

namespace shell {

namespace {

// Reads the last `limit` bytes of the file (all of it when shorter); reports the
// file's length at the moment of reading.
framework::Result<std::string> read_tail(const std::filesystem::path& file, std::uint64_t limit,
                                         std::uint64_t& length) {
  int fd;
  do {
    // Non-blocking so that a FIFO in the file's place cannot hang the main thread.
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return framework::err(io_error_text(errno));

  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return framework::err(io_error_text(e));
  }

  std::string out;
  if (S_ISREG(st.st_mode)) {
    length = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t want = std::min(length, limit);
    out.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    auto offset = static_cast<off_t>(length - want);
    while (got < want) {
      ssize_t n = ::pread(fd, out.data() + got, want - got, offset + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return framework::err(io_error_text(e));
      }
      if (n == 0) break;  // shrank meanwhile
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  } else {
    // Not a plain file: no size to seek by, so read it whole and cut in memory.
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return framework::err(io_error_text(e));
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    length = out.size();
    if (length > limit) out.erase(0, static_cast<std::size_t>(length - limit));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string frontend_error_message(const FrontendError& error) {
  std::string out = "frontend ";
  out += error.kind;
  out += ' ';
  for (char c : error.message) out += c == '\n' ? ' ' : c;
  out += ' ';
  for (char c : error.detail) {
    if (c == '\n') {
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

std::uint64_t log_tail_limit(std::optional<std::uint64_t> max_bytes) {
  if (!max_bytes) return kDefaultLogTailBytes;
  return std::max(*max_bytes, kMinLogTailBytes);
}

JsonAnswer desktop_frontend_error(const framework::AppHandle& app, const FrontendError& error) {
  desktop_log(app, frontend_error_message(error));
  return framework::Json(nullptr);
}

RecordAnswer desktop_frontend_log(const framework::AppHandle& app, std::optional<std::uint64_t> max_bytes) {
  return frontend_log_tail(app.path().app_log_dir(), max_bytes);
}

RecordAnswer frontend_log_tail(const framework::Result<std::filesystem::path>& log_dir,
                               std::optional<std::uint64_t> max_bytes) {
  if (!log_dir) return framework::err(log_dir.error());
  const auto file = *log_dir / kFrontendLogName;
  const std::uint64_t limit = log_tail_limit(max_bytes);

  std::uint64_t length = 0;
  auto tail = read_tail(file, limit, length);
  if (!tail) return framework::err(std::string(kLogUnreadablePrefix) + tail.error());

  std::string tail_text = text::utf8_lossy(*tail);
  const bool truncated = length > limit;
  if (truncated) {
    // The cut most likely fell inside a line: start at the next whole one.
    auto lf = tail_text.find('\n');
    if (lf != std::string::npos) tail_text.erase(0, lf + 1);
  }

  framework::OrderedJson answer = framework::OrderedJson::object();
  answer["path"] = text::utf8_lossy(file.native());
  answer["text"] = std::move(tail_text);
  answer["truncated"] = truncated;
  return answer;
}

JsonAnswer desktop_frontend_ready(DesktopUpdateState& state, const std::optional<std::string>& build) {
  // The watchdog reads this flag from another thread; it must be visible before
  // anything else this call does.
  state.frontend_ready.store(true, std::memory_order_release);

  const char* target = std::getenv(std::string(kReadyFileVariable).c_str());
  if (target == nullptr || !text::is_valid_utf8(target)) return framework::Json(nullptr);

  std::string content = build ? *build : std::string("ready");
  content += '\n';
  int fd;
  do {
    fd = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    (void)write_all(fd, content);
    ::close(fd);
  }
  return framework::Json(nullptr);
}

}  // namespace shell
