#pragma once
// The page's diagnostics commands: desktop_frontend_error, desktop_frontend_log and
// desktop_frontend_ready.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/json.hpp"
#include "shell/diagnostics/frontend_reports.hpp"
#include "shell/ipc/command_table.hpp"

namespace shell {

struct FrontendErrorArgs {
  FrontendError error;
};
struct FrontendLogArgs {
  std::optional<std::uint64_t> max_bytes;
};
struct FrontendReadyArgs {
  DesktopUpdateState* state = nullptr;
  std::optional<std::string> build;
};

// The JSON halves of the decoding, over the argument object.
base::Result<FrontendErrorArgs> decode_desktop_frontend_error(const framework::Json& args);
base::Result<FrontendLogArgs> decode_desktop_frontend_log(const framework::Json& args);
// `build` only; the state comes from the framework.
base::Result<std::optional<std::string>> decode_desktop_frontend_ready(const framework::Json& args);

void register_diagnostic_commands(CommandTable& table);

}  // namespace shell
