#pragma once
// The page's diagnostics commands: desktop_frontend_error, desktop_frontend_log and
// desktop_frontend_ready.
#include "shell/ipc/command_table.hpp"

namespace shell {

void register_diagnostic_commands(CommandTable& table);

}  // namespace shell
