#include "shell/capture/capture_commands.hpp"

#include "agent_window/capture.hpp"
#include "shell/ipc/decoders.hpp"

namespace shell {

void register_capture_commands(CommandTable& table) {
  // The body only asks the engine for the snapshot and returns; the answer comes from
  // the snapshot's completion or the time-out, so no thread waits for it.
  table.add_deferred<framework::Window>(
      "capture_agent_window", RunsOn::MainThread, take_window,
      [](const Call& c, framework::Window& window, const framework::Responder& responder) {
        agent_window::capture_agent_window(c.app, window, responder);
      });
}

}  // namespace shell
