#include "shell/agent_window/capture_command.hpp"

#include "agent_window/capture.hpp"
#include "shell/ipc/decoders.hpp"

namespace shell {

void register_capture_command(CommandTable& table) {
  // A worker waits for the snapshot, which the engine takes on the main thread.
  table.add<framework::Window>(
      "capture_agent_window", RunsOn::Worker, take_window,
      [](const Call&, framework::Window& window) { return agent_window::capture_agent_window(window); });
}

}  // namespace shell
