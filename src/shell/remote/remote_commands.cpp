/*
 * Registers the three remote commands, all on the main thread. Connect and disconnect decode only
 * the calling window. Write decodes the window and the `bytes` array into RemoteWriteArgs before
 * its body runs. Each body is a thin call into the remote connection functions.
 */
#include "shell/remote/remote_commands.hpp"

#include "shell/ipc/decoders.hpp"
#include "shell/remote/remote_commands_internal.hpp"
#include "shell/remote/remote_connection.hpp"

namespace shell {

base::Result<std::vector<std::uint8_t>> decode_xiaomi_remote_write(const framework::Json& args) {
  // This only checks the element range 0 to 255; which byte sequences may reach the remote is
  // decided later by xiaomi_remote_write.
  return take_bytes(args, "xiaomi_remote_write", "bytes");
}

// The remote bridge lives on the main thread, and so do its commands.
void register_remote_commands(CommandTable& table) {
  table.add<framework::Window>(
      "xiaomi_remote_connect", RunsOn::MainThread, take_window,
      [](const Call& c, framework::Window& window) { return xiaomi_remote_connect(c.app, window); });
  table.add<framework::Window>("xiaomi_remote_disconnect", RunsOn::MainThread, take_window,
                               [](const Call&, framework::Window& window) { return xiaomi_remote_disconnect(window); });
  table.add<RemoteWriteArgs>(
      "xiaomi_remote_write", RunsOn::MainThread,
      [](const Call& c) -> base::Result<RemoteWriteArgs> {
        // The window is decoded first, so its refusal is the one reported when both arguments are
        // bad.
        ORVEL_TRY(window, take_window(c));
        ORVEL_TRY(bytes, decode_xiaomi_remote_write(c.args));
        return RemoteWriteArgs{std::move(window), std::move(bytes)};
      },
      [](const Call&, RemoteWriteArgs& a) { return xiaomi_remote_write(a.window, a.bytes); });
}

}  // namespace shell
