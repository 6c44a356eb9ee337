#pragma once
// The shell's one logging routine: a timestamped line to standard error, appended to
// "frontend.log" in the application log directory. Logging never fails its caller.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace shell {

inline constexpr std::string_view kFrontendLogName = "frontend.log";

// "<seconds> desktop <message>\n"; the message is kept as it stands, line feeds included.
std::string log_line(std::uint64_t seconds_since_epoch, std::string_view message);

// Whole seconds since the Unix epoch by the wall clock; 0 when the clock is set before it.
std::uint64_t epoch_seconds();

// Logs with the application's log directory.
void desktop_log(const framework::AppHandle& app, std::string_view message);

// Logs with a log directory resolved by the caller; when it could not be resolved the
// line goes to standard error only.
void desktop_log(const base::Result<std::filesystem::path>& log_dir, std::string_view message);

}  // namespace shell
