#pragma once
// The application's page commands: every feature's registrar, in one place.
#include <memory>

#include "shell/ipc/command_table.hpp"
#include "shell/updates/update_services.hpp"

namespace shell {

// The table the shell routes page calls through; `updates` are the update flows' engine,
// installer and restart (the shipped ones, or a test's fakes).
std::shared_ptr<CommandTable> page_command_table(std::shared_ptr<const UpdateServices> updates);

}  // namespace shell
