#pragma once
// The page's voice remote commands: xiaomi_remote_connect, xiaomi_remote_disconnect and
// xiaomi_remote_write.
#include "shell/ipc/command_table.hpp"

namespace shell {

void register_remote_commands(CommandTable& table);

}  // namespace shell
