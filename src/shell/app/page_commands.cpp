/*
 * Gathers every feature's registrar into one command table. Only the update registrar takes an
 * argument, so it is wrapped in a lambda that owns the update services and hands them on when the
 * table runs it.
 */
#include "shell/app/page_commands.hpp"

#include <utility>

#include "shell/capture/capture_commands.hpp"
#include "shell/credentials/credential_commands.hpp"
#include "shell/desktop/desktop_commands.hpp"
#include "shell/diagnostics/diagnostic_commands.hpp"
#include "shell/remote/remote_commands.hpp"
#include "shell/updates/update_commands.hpp"

namespace shell {

std::shared_ptr<CommandTable> page_command_table(std::shared_ptr<const UpdateServices> updates) {
  return command_table({
      register_credential_commands,
      register_diagnostic_commands,
      register_desktop_commands,
      [updates = std::move(updates)](CommandTable& table) { register_update_commands(table, updates); },
      register_capture_commands,
      register_remote_commands,
  });
}

}  // namespace shell
