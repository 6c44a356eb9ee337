/*
 * Routes one page command through the command table. dispatch finds the registration. execute
 * parses the payload into the argument object and runs the body with a Call, turning a parse
 * refusal or any exception into a rejection. Main-thread commands run inline. The others become a
 * task that captures the shared table, so the command pointer stays valid, and go to the runtime's
 * workers or its blocking pool.
 */
#include "shell/ipc/dispatcher.hpp"

#include <exception>
#include <utility>

#include "shell/ipc/decoders.hpp"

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
    // The exception's text follows the command name, as in "install_desktop_update failed:
    // <what>".
    responder.reject(invocation.command + " failed: " + e.what());
  } catch (...) {
    responder.reject(invocation.command + " failed");
  }
}

}  // namespace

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
    // Any runs_on other than MainThread and Worker goes to the blocking pool.
    app.runtime().spawn_blocking(std::move(task));
  }
  return true;
}

}  // namespace shell
