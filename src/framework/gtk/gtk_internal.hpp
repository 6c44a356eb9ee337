#pragma once
// Internal to the GTK backend: the types its two sources share. Includes the toolkit.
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
  Result<void> set_feature(std::string_view identifier, bool enabled) override;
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
  Result<void> with_webview(std::function<void(NativeWebView&)> fn) override;
  Result<void> set_zoom(double level) override;
  Result<void> start_dragging() override;

  GtkBackend* backend() const { return backend_; }

  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> alive{true};
  std::atomic<bool> focused{false};
  std::atomic<bool> fullscreen{false};
  std::atomic<bool> visible{false};

 private:
  Result<void> on_widget(std::function<void(GtkAppWindow&)> fn);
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
  Result<void> restart(const std::filesystem::path& executable, const std::vector<std::string>& argv) override;

  // ----- for the signal and scheme handlers, main thread only
  detail::AppCore& core() { return *core_; }
  const std::shared_ptr<MainLoopGate>& gate() const { return gate_; }
  const std::string& ipc_key() const { return ipc_key_; }
  bool shutting_down() const { return shutting_down_; }
  std::shared_ptr<GtkAppWindow> window_for_view(WebKitWebView* view);
  void start();
  void second_instance(GApplicationCommandLine* command_line);
  void window_destroyed(GtkAppWindow& window);

 private:
  void create_window(const WindowConfig& config);
  void emit_now(const std::optional<std::string>& label, const std::string& script);

  std::shared_ptr<MainLoopGate> gate_;
  detail::AppCore* core_ = nullptr;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::string ipc_key_;
  std::string page_script_;
  bool started_ = false;
  bool shutting_down_ = false;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::vector<guint> signal_sources_;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkAppWindow>> windows_;
};

// The two URI schemes of the web context: the asset origin and the IPC endpoint.
void register_schemes(WebKitWebContext* context, GtkBackend* backend);

}  // namespace framework::gtk
