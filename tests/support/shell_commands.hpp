#pragma once
// The shell's own page command table, routed as the shell routes it, for tests that reach
// the bodies through the framework. Its update flows are fakes that do nothing: no test
// that uses this reaches the update engine.
#include <memory>
#include <utility>

#include "framework/app.hpp"
#include "shell/app/page_commands.hpp"
#include "shell/ipc/dispatcher.hpp"

namespace test_support {

inline std::shared_ptr<const shell::CommandTable> shell_command_table() {
  return shell::page_command_table(std::make_shared<const shell::UpdateServices>());
}

inline void route_page_commands(framework::Builder& builder,
                                std::shared_ptr<const shell::CommandTable> table = shell_command_table()) {
  builder.invoke_handler(
      [table = std::move(table)](const framework::AppHandle& app, const framework::Invocation& inv,
                                 framework::Responder r) { return shell::dispatch(table, app, inv, std::move(r)); });
}

}  // namespace test_support
