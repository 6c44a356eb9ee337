#pragma once
// What a backend implements for one window; Window forwards to it.
#include <functional>
#include <string>

#include "base/result.hpp"
#include "framework/native_window.hpp"
#include "framework/webview.hpp"

namespace framework {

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
  virtual base::Result<void> with_webview(std::function<void(NativeWebView&)> fn) = 0;
  virtual base::Result<void> set_zoom(double) { return base::err("zoom is not supported by this backend"); }
  virtual base::Result<void> start_dragging() { return base::err("dragging is not supported by this backend"); }
  // Runs fn with the native window on the main thread; fails where there is none.
  // By value: a window that has one hands fn on to the main thread.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual base::Result<void> with_native_window(std::function<void(NativeWindow&)> fn) {
    (void)fn;
    return base::err("this backend has no native window");
  }
};

}  // namespace framework
