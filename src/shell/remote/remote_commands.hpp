#pragma once
// The page's voice remote commands: xiaomi_remote_connect, xiaomi_remote_disconnect and
// xiaomi_remote_write.
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "framework/json.hpp"
#include "framework/window.hpp"
#include "shell/ipc/command_table.hpp"

namespace shell {

struct RemoteWriteArgs {
  framework::Window window;
  std::vector<std::uint8_t> bytes;
};

// The JSON half of xiaomi_remote_write's decoding: `bytes`.
base::Result<std::vector<std::uint8_t>> decode_xiaomi_remote_write(const framework::Json& args);

void register_remote_commands(CommandTable& table);

}  // namespace shell
