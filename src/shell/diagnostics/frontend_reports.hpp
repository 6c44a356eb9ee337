#pragma once
// The page's reports to the shell: errors into the shell log, the log's tail back to
// the page, and the page's ready signal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "shell/app/states.hpp"
#include "shell/ipc/command_table.hpp"
#include "sys/file.hpp"

namespace shell {

inline constexpr std::uint64_t kDefaultLogTailBytes = 204800;
inline constexpr std::uint64_t kMinLogTailBytes = 1024;
// The most a tail answers, whatever the page asks: half of what the page may send back
// in one call, so that a diagnostics export holding the whole tail can still be saved
// through desktop_save_text_file. The shell's own lines are a few hundred bytes each.
inline constexpr std::uint64_t kMaxLogTailBytes = std::uint64_t{32} << 20;
inline constexpr std::string_view kReadyFileVariable = "QUORVEX_DESKTOP_READY_FILE";
inline constexpr std::string_view kLogUnreadablePrefix = "frontend_log_unreadable: ";

// A page error report: three strings, in this order.
struct FrontendError {
  std::string kind;
  std::string message;
  std::string detail;
};

// "frontend <kind> <message> <detail>" with the message's line feeds turned into blanks
// and the detail's into " | ".
std::string frontend_error_message(const FrontendError& error);

// The byte limit of a tail: 204800 when none was asked, never below 1024 nor above
// kMaxLogTailBytes.
std::uint64_t log_tail_limit(std::optional<std::uint64_t> max_bytes);

// desktop_frontend_error: logs the report; always answers null.
JsonAnswer desktop_frontend_error(const framework::AppHandle& app, const FrontendError& error);

// desktop_frontend_log: {path, text, truncated} of "frontend.log".
RecordAnswer desktop_frontend_log(const framework::AppHandle& app, std::optional<std::uint64_t> max_bytes);
RecordAnswer frontend_log_tail(const base::Result<std::filesystem::path>& log_dir,
                               std::optional<std::uint64_t> max_bytes);
// The answer for a tail read with `limit`: the text as UTF-8 (each bad sequence one
// U+FFFD), starting at a whole line when the file was longer than the limit.
framework::OrderedJson log_tail_answer(std::string_view path, const sys::Tail& tail, std::uint64_t limit);

// desktop_frontend_ready: raises the ready flag, then writes the ready file when the
// environment names one; always answers null.
JsonAnswer desktop_frontend_ready(DesktopUpdateState& state, const std::optional<std::string>& build);

}  // namespace shell
