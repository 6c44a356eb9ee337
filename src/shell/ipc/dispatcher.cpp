#include "shell/ipc/dispatcher.hpp"

#include <exception>
#include <utility>

#include "shell/agent_window/capture_command.hpp"
#include "shell/credentials/credential_commands.hpp"
#include "shell/desktop/desktop_commands.hpp"
#include "shell/diagnostics/diagnostic_commands.hpp"
#include "shell/ipc/decoders.hpp"
#include "shell/remote/remote_page_commands.hpp"
#include "shell/updates/update_commands.hpp"

namespace shell {

namespace {

void execute(const CommandTable::Command& command, const framework::AppHandle& app,
             const framework::Invocation& invocation, const framework::Responder& responder) {
  try {
    auto args = parse_arguments(invocation.command, invocation.payload);
    if (!args) {
      responder.reject(args.error());
      return;
    }
    command.run(Call{app, invocation, *args}, responder);
  } catch (const std::exception& e) {
    responder.reject(invocation.command + " failed: " + e.what());
  } catch (...) {
    responder.reject(invocation.command + " failed");
  }
}

const std::shared_ptr<const CommandTable>& application_table() {
  static const std::shared_ptr<const CommandTable> table =
      page_command_table(std::make_shared<const UpdateServices>(engine_update_services()));
  return table;
}

}  // namespace

std::shared_ptr<CommandTable> page_command_table(std::shared_ptr<const UpdateServices> updates) {
  auto table = std::make_shared<CommandTable>();
  register_credential_commands(*table);
  register_diagnostic_commands(*table);
  register_desktop_commands(*table);
  register_update_commands(*table, std::move(updates));
  register_capture_command(*table);
  register_remote_commands(*table);
  return table;
}

bool dispatch(const std::shared_ptr<const CommandTable>& table, const framework::AppHandle& app,
              const framework::Invocation& invocation, framework::Responder responder) {
  const CommandTable::Command* command = table->find(invocation.command);
  if (command == nullptr) return false;
  if (command->runs_on() == RunsOn::MainThread) {
    execute(*command, app, invocation, responder);
    return true;
  }
  // The task keeps the table alive; the command lives as long as the table.
  auto task = [table, command, app, invocation, responder = std::move(responder)] {
    execute(*command, app, invocation, responder);
  };
  if (command->runs_on() == RunsOn::Worker) {
    app.runtime().spawn(std::move(task));
  } else {
    app.runtime().spawn_blocking(std::move(task));
  }
  return true;
}

bool invoke_handler(const framework::AppHandle& app, const framework::Invocation& invocation,
                    framework::Responder responder) {
  return dispatch(application_table(), app, invocation, std::move(responder));
}

std::vector<std::string_view> page_command_names() { return application_table()->names(); }

bool is_page_command(std::string_view name) { return application_table()->find(name) != nullptr; }

}  // namespace shell
