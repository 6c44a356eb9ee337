#pragma once
// capture_agent_window: the page's door to the window capture.
#include "shell/ipc/command_table.hpp"

namespace shell {

void register_capture_commands(CommandTable& table);

}  // namespace shell
