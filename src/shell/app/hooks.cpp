#include "shell/app/hooks.hpp"

#include "shell/remote/remote_commands.hpp"
#include "shell/remote/remote_platform.hpp"

namespace shell {

// Start-up continues in this order once the loop is ready and "main" exists: the remote
// bridge callback, the tray (its failure is the one fatal error), the web view's media
// preferences and window buttons of "main", then the frontend-ready watchdog. Each step
// joins here when its component lands.
framework::Result<void> setup_callback(const framework::AppHandle& app) {
  // Making the bridge also puts back a key mapping that an earlier run left in place.
  remote::install_remote_platform(app);
  remote::install_remote_callback(app);
  return {};
}

// Window lifecycle, close-to-hide, exit clean-up and second-launch activation belong to
// the window lifecycle component, which is not part of the shell yet: until then these
// hooks leave the framework's defaults in place.
void page_load_callback(const framework::AppHandle&, const framework::Window&, const framework::PageLoadEvent&) {}
void window_event_callback(const framework::AppHandle&, const framework::Window&, const framework::WindowEvent&) {}
void run_event_callback(const framework::AppHandle&, const framework::RunEvent&) {}
void single_instance_callback(const framework::AppHandle&, std::vector<std::string>, std::string) {}

}  // namespace shell
