#include "shell/app/hooks.hpp"

#include "shell/app/lifecycle.hpp"
#include "shell/app/media_preferences.hpp"
#include "shell/app/tray_menu.hpp"
#include "shell/app/window_chrome.hpp"
#include "shell/remote/remote_connection.hpp"

namespace shell {

// Start-up continues in this order once the loop is ready and "main" exists: the remote
// bridge callback, the tray (its failure is the one fatal error), the web view's media
// preferences and window buttons of "main". The frontend-ready watchdog comes last: run()
// starts it once this has succeeded, as it holds the update services the watchdog needs.
base::Result<void> setup_callback(const framework::AppHandle& app) {
  install_remote_callback(app);
  if (auto tray = setup_desktop_tray(app); !tray) return tray;
  if (auto main = app.get_window("main")) {
    // A web view that cannot be reached yet only costs the preferences; start-up goes on.
    (void)allow_microphone_capture(app, *main);
    place_traffic_lights(*main);
  }
  return {};
}

void page_load_callback(const framework::AppHandle& app, const framework::Window& window,
                        const framework::PageLoadEvent& event) {
  lifecycle_page_load(app, window, event);
}

void window_event_callback(const framework::AppHandle& app, const framework::Window& window,
                           const framework::WindowEvent& event) {
  lifecycle_window_event(app, window, event);
}

void run_event_callback(const framework::AppHandle& app, const framework::RunEvent& event) {
  lifecycle_run_event(app, event);
}

// The second launch's arguments and working directory mean nothing to the shell.
void single_instance_callback(const framework::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

}  // namespace shell
