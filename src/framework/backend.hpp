#pragma once
// What a backend provides. The portable core (core.cpp) drives it; the shell never
// sees it except through Window and AppHandle.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace framework {

// What a snapshot of the web view produced: PNG bytes, or the step that failed.
struct SnapshotResult {
  enum class Status {
    Ok,
    Failed,        // the engine reported an error or gave no image
    NoImageData,   // the image yields no raster data
    NoBitmap,      // no bitmap could be made from the raster data
    EncodeFailed,  // the bitmap could not be encoded as PNG
  };
  Status status = Status::Failed;
  std::vector<std::uint8_t> png;  // Ok only
};

// The native web view of one window, as far as the shell needs to reach it. Backends
// derive from it; the shell's code that needs web-view work calls these operations.
class NativeWebView {
 public:
  virtual ~NativeWebView() = default;
  // Sets a web-view feature by its identifier (such as "MediaCaptureRequiresSecureConnection").
  // Fails with a description when the identifier is unknown.
  virtual Result<void> set_feature(std::string_view identifier, bool enabled) = 0;
  // Main thread. Snapshots the visible web view after pending screen updates, scaled to
  // the width (the height keeps the aspect ratio), encoded as PNG. The completion comes
  // later on the main thread; callers must not rely on it coming exactly once.
  virtual void take_snapshot(int width, std::function<void(SnapshotResult)> completion) {
    (void)width;
    completion(SnapshotResult{});
  }
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_visible() const = 0;
  virtual Result<void> with_webview(std::function<void(NativeWebView&)> fn) = 0;
  virtual Result<void> set_zoom(double) { return err("zoom is not supported by this backend"); }
  virtual Result<void> start_dragging() { return err("dragging is not supported by this backend"); }
};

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
  virtual Result<void> restart(const std::filesystem::path& executable, const std::vector<std::string>& argv) {
    (void)executable;
    (void)argv;
    return err("restart is not supported by this backend");
  }
};

}  // namespace framework
