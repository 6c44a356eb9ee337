#pragma once
// The only router of page commands: looks a call up in the command table, parses its
// argument object, and runs it where its registration says.
#include <memory>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "shell/ipc/command_table.hpp"
#include "shell/updates/update_services.hpp"

namespace shell {

// The application's page commands, each registered by its feature.
std::shared_ptr<CommandTable> page_command_table(std::shared_ptr<const UpdateServices> updates);

// Returns false, leaving the call to the framework, for a name outside the table; true
// otherwise, whatever the outcome. Every call it takes is answered (or, for a restart,
// deliberately left unanswered); a body that throws rejects the call instead of ending
// the main loop or a runtime worker.
bool dispatch(const std::shared_ptr<const CommandTable>& table, const framework::AppHandle& app,
              const framework::Invocation& invocation, framework::Responder responder);

// The same over the application's table with the production update engine.
bool invoke_handler(const framework::AppHandle& app, const framework::Invocation& invocation,
                    framework::Responder responder);

// The page command names in registration order; exact, case-sensitive membership.
std::vector<std::string_view> page_command_names();
bool is_page_command(std::string_view name);

}  // namespace shell
