#pragma once
// A window of the application and what happens to it.
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "framework/native_window.hpp"
#include "framework/webview.hpp"

namespace framework {

class WindowBackend;
namespace detail {
struct AppCore;
}

// A window of the application, addressed by its label. Cheap to copy; every call is
// safe from any thread (widget work is posted to the main thread).
class Window {
 public:
  explicit Window(std::shared_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}

  const std::string& label() const;
  void show() const;
  void hide() const;
  void unminimize() const;
  void set_focus() const;
  bool is_focused() const;
  bool is_fullscreen() const;
  bool is_visible() const;
  // Runs fn with the native web view on the main thread: at once when called there,
  // otherwise posted. Fails when the web view is gone or the loop refuses the work.
  base::Result<void> with_webview(std::function<void(NativeWebView&)> fn) const;
  // Runs fn with the native window (its standard buttons and their views) on the main
  // thread. Fails when the window has no native window this backend can reach.
  base::Result<void> with_native_window(std::function<void(NativeWindow&)> fn) const;

 private:
  friend struct detail::AppCore;
  WindowBackend& backend() const { return *backend_; }
  std::shared_ptr<WindowBackend> backend_;
};

struct WindowEvent {
  enum class Kind {
    CloseRequested,
    Focused,
    Destroyed,
    Resized,
    Moved,
    ScaleFactorChanged,
    ThemeChanged,
  } kind = Kind::Focused;
  enum class Theme { Light, Dark };

  bool focused = false;  // Focused: gained (true) or lost
  int width = 0;         // Resized: the new inner size in logical pixels
  int height = 0;
  int x = 0;  // Moved: the new position on the screen
  int y = 0;
  double scale_factor = 1;     // ScaleFactorChanged: device pixels per logical pixel
  Theme theme = Theme::Light;  // ThemeChanged: the colour scheme now in effect
  // CloseRequested only: call to keep the window open.
  std::function<void()> prevent_close;
};

struct PageLoadEvent {
  enum class Kind { Started, Finished } kind = Kind::Started;
  std::string url;
};

}  // namespace framework
