#pragma once
// The page's update commands: check_desktop_update, install_desktop_update and
// cancel_desktop_update.
#include <memory>
#include <string>

#include "base/result.hpp"
#include "framework/json.hpp"
#include "shell/app/states.hpp"
#include "shell/ipc/command_table.hpp"
#include "shell/updates/update_services.hpp"

namespace shell {

struct InstallUpdateArgs {
  std::string expected_version;
  DesktopUpdateState* state = nullptr;
  DesktopInstallGate* gate = nullptr;
};

// The JSON half of install_desktop_update's decoding: `expectedVersion`.
base::Result<std::string> decode_install_desktop_update(const framework::Json& args);

// The three commands over `services`.
void register_update_commands(CommandTable& table, const std::shared_ptr<const UpdateServices>& services);

}  // namespace shell
