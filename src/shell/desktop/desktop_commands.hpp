#pragma once
// The page's desktop commands: external links, notifications and saving a text file.
#include "shell/ipc/command_table.hpp"

namespace shell {

void register_desktop_commands(CommandTable& table);

}  // namespace shell
