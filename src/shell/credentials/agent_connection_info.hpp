#pragma once
// What the page tells the runtime's agent about this device: its identity, the platform,
// the shell's version, native window capture, and how an MCP command line starts here.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/paths.hpp"
#include "framework/semver.hpp"

namespace shell {

inline constexpr std::string_view kRuntimeExecutableName = "quorvex-runtime";
inline constexpr std::string_view kInstallPathUnavailable = "安装路径不可用";

// The platform this build runs on, as the agent is told.
std::string_view running_platform();

// The path of the running executable as the system reports it (raw bytes), or nothing.
std::optional<std::string> system_executable_path();

// `executable_path` is where the running executable is (system_executable_path()).
base::Result<framework::Json> agent_connection_info(const framework::PathResolver& paths,
                                                    const framework::SemVer& version,
                                                    const std::optional<std::string>& executable_path);
base::Result<framework::Json> agent_connection_info(const framework::AppHandle& app);

}  // namespace shell
