#pragma once
// What a backend provides. The portable core drives it; the shell never sees it except
// through Window and AppHandle.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/backend/window.hpp"
#include "framework/dialogs.hpp"
#include "framework/notifications.hpp"
#include "framework/opener.hpp"
#include "framework/tray.hpp"

namespace framework {

namespace detail {
struct AppCore;
}

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs on the main thread: starts the platform application, creates the configured
  // windows, then calls core.ready() (which runs plugin setup and the setup hook),
  // then runs the loop until core asks to exit. Returns the exit code.
  virtual int run(detail::AppCore& core) = 0;

  virtual bool on_main_thread() const = 0;
  // Queues fn on the main loop; false when the loop no longer accepts work.
  virtual bool post_main(std::function<void()> fn) = 0;
  virtual std::vector<std::shared_ptr<WindowBackend>> windows() = 0;
  // Delivers an event to the page of one window (label) or of every window (nullopt).
  // Returns false when a named window does not exist.
  virtual bool emit(const std::optional<std::string>& label, std::string_view event, std::string_view payload_json) = 0;
  // Ends the loop; run() then returns the code.
  virtual void quit(int code) = 0;
  // After the loop has ended for a restart: lets go of what would make the new process
  // a second launch (the single-instance name), then replaces the process by the
  // executable with the arguments. Returns only when that failed.
  virtual base::Result<void> restart(const std::filesystem::path& executable, const std::vector<std::string>& argv) {
    (void)executable;
    (void)argv;
    return base::err("restart is not supported by this backend");
  }
  // Main thread. Creates and registers the tray; fails when the platform cannot show one.
  // By value: a backend that shows a tray keeps the options.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual base::Result<void> create_tray(TrayOptions) { return base::err("this backend has no tray"); }

  // The system services behind the stock plugins; nullptr where the backend has none.
  // They live as long as the backend.
  virtual Notifications* notifications() { return nullptr; }
  virtual UrlOpener* url_opener() { return nullptr; }
  virtual Dialogs* dialogs() { return nullptr; }
};

}  // namespace framework
