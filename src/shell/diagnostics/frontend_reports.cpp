/*
 * Carries out the diagnostics commands: it logs a page error as one line, returns the tail of the
 * frontend log file, and marks the frontend as ready. The log tail is read up to a byte limit
 * clamped from the page's request, made valid UTF-8, and cut to start at a whole line when the
 * file was longer than the limit. Marking ready sets the shared flag first. It then writes the
 * build text, or "ready", to the file named by an environment variable when that variable is set
 * and holds valid UTF-8.
 */
#include "shell/diagnostics/frontend_reports.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "shell/diagnostics/log.hpp"
#include "sys/file.hpp"
#include "text/utf8.hpp"

namespace shell {

std::string frontend_error_message(const FrontendError& error) {
  std::string out = "frontend ";
  out += error.kind;
  out += ' ';
  // Newlines in the message become spaces, so the log entry stays on one line.
  for (char c : error.message) out += c == '\n' ? ' ' : c;
  out += ' ';
  // Newlines in the detail become " | ", so the line breaks of a multi-line detail stay visible
  // within the single log line.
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
  // A request below kMinLogTailBytes is raised to it and one above kMaxLogTailBytes is lowered to
  // it.
  return std::clamp(*max_bytes, kMinLogTailBytes, kMaxLogTailBytes);
}

JsonAnswer desktop_frontend_error(const framework::AppHandle& app, const FrontendError& error) {
  desktop_log(app, frontend_error_message(error));
  return framework::Json(nullptr);
}

RecordAnswer desktop_frontend_log(const framework::AppHandle& app, std::optional<std::uint64_t> max_bytes) {
  return frontend_log_tail(app.path().app_log_dir(), max_bytes);
}

RecordAnswer frontend_log_tail(const base::Result<std::filesystem::path>& log_dir,
                               std::optional<std::uint64_t> max_bytes) {
  // A failure to find the log directory is passed on as it is, without the unreadable prefix.
  if (!log_dir) return base::err(log_dir.error());
  const auto file = *log_dir / kFrontendLogName;
  const std::uint64_t limit = log_tail_limit(max_bytes);

  auto tail = sys::read_tail(file, limit);
  if (!tail) return base::err(std::string(kLogUnreadablePrefix) + tail.error());
  return log_tail_answer(file.native(), *tail, limit);
}

framework::OrderedJson log_tail_answer(std::string_view path, const sys::Tail& tail, std::uint64_t limit) {
  std::string tail_text = text::utf8_lossy(tail.bytes);
  const bool truncated = tail.length > limit;
  if (truncated) {
    // The cut most likely fell inside a line: start at the next whole one.
    auto lf = tail_text.find('\n');
    // A tail holding no newline is kept whole.
    if (lf != std::string::npos) tail_text.erase(0, lf + 1);
  }

  framework::OrderedJson answer = framework::OrderedJson::object();
  answer["path"] = text::utf8_lossy(path);
  answer["text"] = std::move(tail_text);
  answer["truncated"] = truncated;
  return answer;
}

JsonAnswer desktop_frontend_ready(DesktopUpdateState& state, const std::optional<std::string>& build) {
  // The watchdog reads this flag from another thread; it must be visible before
  // anything else this call does.
  state.frontend_ready.store(true, std::memory_order_release);

  const char* target = std::getenv(std::string(kReadyFileVariable).c_str());
  // An unset or non-UTF-8 path skips the file, but the call still answers null.
  if (target == nullptr || !text::is_valid_utf8(target)) return framework::Json(nullptr);

  std::string content = build ? *build : std::string("ready");
  content += '\n';
  // O_NONBLOCK keeps the open from waiting when the target is a FIFO with no reader, and a failed
  // open or write is ignored, so the answer stays null either way.
  if (auto fd = sys::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK)) (void)sys::write_all(fd->get(), content);
  return framework::Json(nullptr);
}

}  // namespace shell
