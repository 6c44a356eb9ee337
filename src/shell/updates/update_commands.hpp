#pragma once
// The page's update commands: check_desktop_update, install_desktop_update and
// cancel_desktop_update.
#include <memory>

#include "shell/ipc/command_table.hpp"
#include "shell/updates/update_services.hpp"

namespace shell {

// The three commands over `services`.
void register_update_commands(CommandTable& table, const std::shared_ptr<const UpdateServices>& services);

}  // namespace shell
