/*
 * Routes the framework's window, page-load and run events to the shell's lifecycle reactions,
 * reaching the outside world only through the LifecycleCalls held in the app's
 * DesktopLifecycleState. Focus changes of "main" reach the remote bridge, and focus, resize, scale
 * and theme changes of any window lay its buttons out again. A close request only hides the window
 * until the quitting flag is set; an exit request runs the exit steps that set it, and a reopen
 * shows "main" again. That flag is the one piece of state the close path and the exit paths share.
 */
#include "shell/app/lifecycle.hpp"

#include <unistd.h>

#include "shell/app/process_cleanup.hpp"
#include "shell/app/states.hpp"
#include "shell/app/window_chrome.hpp"
#include "xiaomi_remote/remote_bridge.h"

namespace shell {

namespace {

constexpr std::string_view kMainLabel = "main";

// Forwards each call unchanged to the global bridge entry points and the shell's own functions;
// the default DesktopLifecycleState constructor installs it.
class ShippedLifecycleCalls final : public LifecycleCalls {
 public:
  void remote_bridge_set_focused(bool focused) const override { ::remote_bridge_set_focused(focused); }
  void remote_bridge_disconnect() const override { ::remote_bridge_disconnect(); }
  void place_traffic_lights(const framework::Window& window) const override { shell::place_traffic_lights(window); }
  void kill_descendant_processes(std::uint32_t root) const override { shell::kill_descendant_processes(root); }
};

// Dereferences the held pointer without a check, so a state built with the explicit constructor
// needs a non-null calls.
const LifecycleCalls& calls_of(const framework::AppHandle& app) { return *app.state<DesktopLifecycleState>().calls; }

}  // namespace

DesktopLifecycleState::DesktopLifecycleState() : calls(std::make_unique<ShippedLifecycleCalls>()) {}

void show_main_window(const framework::AppHandle& app) {
  auto window = app.get_window(kMainLabel);
  if (!window) return;
  // Each step on its own: a window that cannot be un-minimised can still take focus.
  window->show();
  window->unminimize();
  window->set_focus();
}

void run_exit_steps(const framework::AppHandle& app) {
  auto& state = app.state<DesktopLifecycleState>();
  // Releasing the remote comes first, then the flag, so any close that the exit causes from here
  // on goes through instead of being hidden.
  state.calls->remote_bridge_disconnect();
  state.quitting.store(true, std::memory_order_seq_cst);
  // The root is this process itself; the clean-up never counts the root among the descendants, so
  // only what it started, and their children, are killed.
  state.calls->kill_descendant_processes(static_cast<std::uint32_t>(::getpid()));
}

void lifecycle_window_event(const framework::AppHandle& app, const framework::Window& window,
                            const framework::WindowEvent& event) {
  using Kind = framework::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::Focused:
      // Only "main" reports its focus to the bridge, while any window that gains or loses focus
      // has its buttons laid out again.
      if (window.label() == kMainLabel) calls_of(app).remote_bridge_set_focused(event.focused);
      calls_of(app).place_traffic_lights(window);
      break;
    case Kind::Resized:
    case Kind::ScaleFactorChanged:
    case Kind::ThemeChanged: calls_of(app).place_traffic_lights(window); break;
    case Kind::CloseRequested:
      // While quitting is unset, the close is prevented (when the event offers a way) and the
      // window is only hidden, so the tray or a reopen can bring it back; once set, the close
      // proceeds.
      if (!app.state<DesktopLifecycleState>().quitting.load(std::memory_order_seq_cst)) {
        if (event.prevent_close) event.prevent_close();
        window.hide();
      }
      break;
    case Kind::Destroyed:
    case Kind::Moved: break;
  }
}

void lifecycle_page_load(const framework::AppHandle& app, const framework::Window& window,
                         const framework::PageLoadEvent& event) {
  // A page starting to load in "main", a reload included, releases the remote; other windows'
  // loads and finished loads leave it alone.
  if (event.kind == framework::PageLoadEvent::Kind::Started && window.label() == kMainLabel) {
    calls_of(app).remote_bridge_disconnect();
  }
}

void lifecycle_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
  switch (event.kind) {
    // The exit steps run but the exit request is not prevented, so the application goes on to end.
    case framework::RunEvent::Kind::ExitRequested: run_exit_steps(app); break;
    case framework::RunEvent::Kind::Reopen: show_main_window(app); break;
    case framework::RunEvent::Kind::Ready:
    case framework::RunEvent::Kind::Exit: break;
  }
}

}  // namespace shell
