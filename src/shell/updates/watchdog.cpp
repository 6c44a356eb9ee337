#include "shell/updates/watchdog.hpp"

#include "shell/app/states.hpp"
#include "shell/diagnostics/log.hpp"
#include "shell/updates/update_flow.hpp"

namespace shell {

void frontend_ready_watchdog(const framework::AppHandle& app, const UpdateServices& services) {
  auto& state = app.state<DesktopUpdateState>();
  if (state.frontend_ready.load(std::memory_order_acquire)) return;
  desktop_log(app, kWatchdogNotReady);

  auto found = services.check(app);
  if (!found) {
    desktop_log(app, std::string(kWatchdogCheckFailed) + found.error());
    return;
  }
  if (!found->has_value()) {
    desktop_log(app, kWatchdogNothingNewer);
    return;
  }
  auto claim = UpdateFlowClaim::take(state);
  if (!claim) return;  // the page's own flow runs
  const framework::Update& update = **found;
  desktop_log(app, std::string(kWatchdogInstalling) + update.version + std::string(kWatchdogUnattended));

  auto installed = install_release(app, services, update, state, app.state<DesktopInstallGate>());
  if (installed) {
    claim->keep_after_install();
    services.restart(app);
    return;
  }
  claim.reset();  // busy is clear before the failure is logged
  desktop_log(app, std::string(kWatchdogFailed) + installed.error());
}

void spawn_frontend_ready_watchdog(const framework::AppHandle& app, std::shared_ptr<const UpdateServices> services) {
  if (app.state<FrontendReadyWatchdog>().spawned.exchange(true)) return;
  const auto wait = services->frontend_ready_wait(app);
  // The timer only hands over: the check waits on the network and the install on the
  // install gate, which is work for the blocking pool.
  app.runtime().after(wait, [app, services = std::move(services)] {
    app.runtime().spawn_blocking([app, services] { frontend_ready_watchdog(app, *services); });
  });
}

}  // namespace shell
