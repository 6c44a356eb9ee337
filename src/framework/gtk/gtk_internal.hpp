#pragma once
// Internal to the GTK backend: the types its area files share. Includes the toolkit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend/core.hpp"
#include "framework/gtk/notifications.hpp"
#include "framework/gtk/owned.hpp"
#include "framework/gtk/status_notifier_item.hpp"
#include "framework/gtk/window_chrome.hpp"
#include "glib/ref_ptr.hpp"

namespace framework::gtk {

// What outlives the backend object: windows and answers in flight may still try to reach
// the main loop after run() has returned.
struct MainLoopGate {
  std::thread::id main_thread;
  std::atomic<bool> accepting{true};

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  // Queues fn on the default main context; false once the loop has ended.
  bool post(std::function<void()> fn);
  // Runs fn now on the main thread, or queues it from elsewhere.
  bool run_or_post(std::function<void()> fn);
};

class GtkBackend;

class GtkNativeWebView final : public NativeWebView {
 public:
  explicit GtkNativeWebView(WebKitWebView* view) : view_(view) {}
  base::Result<void> set_feature(std::string_view identifier, bool enabled) override;
  base::Result<std::optional<std::string>> set_preference(std::string_view key, bool value) override;
  void take_snapshot(int width, std::function<void(SnapshotResult)> completion) override;

 private:
  WebKitWebView* view_;
};

// One application window and its web view. The widget pointers are touched on the main
// thread only; the flags mirror the widget's state for callers on other threads.
class GtkAppWindow final : public WindowBackend, public std::enable_shared_from_this<GtkAppWindow> {
 public:
  GtkAppWindow(std::shared_ptr<MainLoopGate> gate, GtkBackend* backend, std::string label)
      : gate_(std::move(gate)), backend_(backend), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  bool is_focused() const override { return focused.load(); }
  bool is_fullscreen() const override { return fullscreen.load(); }
  bool is_visible() const override { return visible.load(); }
  base::Result<void> with_webview(std::function<void(NativeWebView&)> fn) override;
  base::Result<void> set_zoom(double level) override;
  base::Result<void> start_dragging() override;
  base::Result<void> with_native_window(std::function<void(NativeWindow&)> fn) override;

  GtkBackend* backend() const { return backend_; }

  // Owned by the toolkit: the toplevel lives until it is destroyed, the view with it.
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  // The window's own title band; empty where the window manager draws the title bar.
  // Set before the window is published, never changed.
  WindowChrome chrome;
  std::atomic<bool> alive{true};
  std::atomic<bool> focused{false};
  std::atomic<bool> fullscreen{false};
  std::atomic<bool> visible{false};
  // Last values reported, so that only changes become events (main thread only).
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  int scale = 0;

 private:
  base::Result<void> on_widget(std::function<void(GtkAppWindow&)> fn);
  std::shared_ptr<MainLoopGate> gate_;
  GtkBackend* backend_;
  std::string label_;
};

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  int run(detail::AppCore& core) override;
  bool on_main_thread() const override { return gate_->on_main_thread(); }
  bool post_main(std::function<void()> fn) override { return gate_->post(std::move(fn)); }
  std::vector<std::shared_ptr<WindowBackend>> windows() override;
  bool emit(const std::optional<std::string>& label, std::string_view event, std::string_view payload_json) override;
  void quit(int code) override;
  base::Result<void> restart(const std::filesystem::path& executable, const std::vector<std::string>& argv) override;
  base::Result<void> create_tray(TrayOptions options) override;
  Notifications* notifications() override { return notifications_.get(); }
  UrlOpener* url_opener() override { return url_opener_.get(); }
  Dialogs* dialogs() override { return dialogs_.get(); }

  // ----- for the signal and scheme handlers, main thread only
  detail::AppCore& core() { return *core_; }
  const std::shared_ptr<MainLoopGate>& gate() const { return gate_; }
  const std::string& ipc_key() const { return ipc_key_; }
  bool shutting_down() const { return shutting_down_; }
  std::shared_ptr<GtkAppWindow> window_for_view(WebKitWebView* view);
  void start();
  void second_instance(GApplicationCommandLine* command_line);
  void reopen();
  void window_destroyed(GtkAppWindow& window);
  // Tells every window's hook that the colour scheme changed.
  void theme_changed();

 private:
  void create_window(const WindowConfig& config);
  void emit_now(const std::optional<std::string>& label, const std::string& script);
  void install_exit_signals();
  void watch_theme();

  std::shared_ptr<MainLoopGate> gate_;
  detail::AppCore* core_ = nullptr;
  glib::RefPtr<GtkApplication> app_;
  glib::RefPtr<WebKitWebContext> web_context_;
  std::string ipc_key_;
  std::string page_script_;
  bool started_ = false;
  bool shutting_down_ = false;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::vector<guint> signal_sources_;
  WindowEvent::Theme theme_ = WindowEvent::Theme::Light;
  std::vector<gulong> theme_handlers_;
  std::vector<std::unique_ptr<StatusNotifierItem>> trays_;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkAppWindow>> windows_;

  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<UrlOpener> url_opener_;
  std::unique_ptr<Dialogs> dialogs_;
};

// The system services, one source each (make_notifications in notifications.hpp).
std::unique_ptr<UrlOpener> make_url_opener();
std::unique_ptr<Dialogs> make_dialogs(std::shared_ptr<MainLoopGate> gate);

// The two URI schemes of the web context: the asset origin and the IPC endpoint.
void register_schemes(WebKitWebContext* context, GtkBackend* backend);

// The engine's feature of this identifier, or null; owned by the engine's list for the
// life of the process.
WebKitFeature* find_settings_feature(std::string_view identifier);
// Sets a WebKitSettings feature by its identifier; fails for an unknown one.
base::Result<void> set_settings_feature(WebKitSettings* settings, std::string_view identifier, bool enabled);
// Keeps a hidden or covered page running at full speed.
void disable_background_throttling(WebKitSettings* settings);

// A web view for one window: the page script at document start in the top frame, media
// capture granted to our own page only. The caller adds it to its window.
WebKitWebView* create_webview(WebKitWebContext* context, const WindowConfig& config, const std::string& page_script);
// Whether the view shows a page of our own asset origin.
bool is_own_page(WebKitWebView* view);
// The URL a window's configured address stands for.
std::string window_url(const WindowConfig& config);

}  // namespace framework::gtk
