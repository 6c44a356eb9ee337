#include "shell/app/hooks.hpp"

namespace shell {

// Start-up continues in this order once the loop is ready and "main" exists: the remote
// bridge callback, the tray (its failure is the one fatal error), the web view's media
// preferences and window buttons of "main", then the frontend-ready watchdog. Each step
// joins here when its component lands; none of them is part of the shell yet.
framework::Result<void> setup_callback(const framework::AppHandle&) { return {}; }

// Window lifecycle, close-to-hide, exit clean-up and second-launch activation belong to
// the window lifecycle component, which is not part of the shell yet: until then these
// hooks leave the framework's defaults in place.
void page_load_callback(const framework::AppHandle&, const framework::Window&, const framework::PageLoadEvent&) {}
void window_event_callback(const framework::AppHandle&, const framework::Window&, const framework::WindowEvent&) {}
void run_event_callback(const framework::AppHandle&, const framework::RunEvent&) {}
void single_instance_callback(const framework::AppHandle&, std::vector<std::string>, std::string) {}

}  // namespace shell
