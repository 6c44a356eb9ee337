#pragma once
// The page's credential commands: agent_connection_info and the cloud session's
// load_cloud_connection, save_cloud_connection and clear_cloud_connection.
#include <string>

#include "base/result.hpp"
#include "framework/json.hpp"
#include "shell/ipc/command_table.hpp"

namespace shell {

struct SaveCloudConnectionArgs {
  std::string url;
  std::string token;
};

base::Result<SaveCloudConnectionArgs> decode_save_cloud_connection(const framework::Json& args);

void register_credential_commands(CommandTable& table);

}  // namespace shell
