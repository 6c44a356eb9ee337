#pragma once
// The page's credential commands: agent_connection_info and the cloud session's
// load_cloud_connection, save_cloud_connection and clear_cloud_connection.
#include "shell/ipc/command_table.hpp"

namespace shell {

void register_credential_commands(CommandTable& table);

}  // namespace shell
