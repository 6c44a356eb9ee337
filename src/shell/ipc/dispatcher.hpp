#pragma once
// The only router of page commands: looks a call up in the command table, parses its
// argument object, and runs it where its registration says. It knows no feature: the
// table it routes through is built from the registrars the application hands in.
#include <memory>

#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "shell/ipc/command_table.hpp"

namespace shell {

// Returns false, leaving the call to the framework, for a name outside the table; true
// otherwise, whatever the outcome. Every call it takes is answered (or, for a restart,
// deliberately left unanswered); a body that throws rejects the call instead of ending
// the main loop or a runtime worker.
bool dispatch(const std::shared_ptr<const CommandTable>& table, const framework::AppHandle& app,
              const framework::Invocation& invocation, framework::Responder responder);

}  // namespace shell
