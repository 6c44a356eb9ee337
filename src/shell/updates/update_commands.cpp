#include "shell/updates/update_commands.hpp"

#include <utility>

#include "shell/ipc/decoders.hpp"
#include "shell/updates/update_commands_internal.hpp"
#include "shell/updates/update_flow.hpp"

namespace shell {

base::Result<std::string> decode_install_desktop_update(const framework::Json& args) {
  return take_text(args, "install_desktop_update", "expectedVersion");
}

void register_update_commands(CommandTable& table, const std::shared_ptr<const UpdateServices>& services) {
  table.add<DesktopUpdateState*>(
      "cancel_desktop_update", RunsOn::MainThread,
      [](const Call& c) { return take_state<DesktopUpdateState>(c, "state", "DesktopUpdateState"); },
      [](const Call&, DesktopUpdateState*& state) -> JsonAnswer { return cancel_desktop_update(*state); });
  // The check waits on the network, the install also on the disk and the install gate:
  // both on the blocking pool, so that no worker is held while they wait.
  table.add<NoArgs>("check_desktop_update", RunsOn::BlockingPool, no_args,
                    [services](const Call& c, NoArgs&) { return check_desktop_update(c.app, *services); });
  table.add<InstallUpdateArgs>(
      "install_desktop_update", RunsOn::BlockingPool,
      [](const Call& c) -> base::Result<InstallUpdateArgs> {
        ORVEL_TRY(version, decode_install_desktop_update(c.args));
        ORVEL_TRY(state, take_state<DesktopUpdateState>(c, "state", "DesktopUpdateState"));
        ORVEL_TRY(gate, take_state<DesktopInstallGate>(c, "installGate", "DesktopInstallGate"));
        return InstallUpdateArgs{std::move(version), state, gate};
      },
      [services](const Call& c, InstallUpdateArgs& a) {
        return install_desktop_update(c.app, *services, a.expected_version, *a.state, *a.gate);
      });
}

}  // namespace shell
