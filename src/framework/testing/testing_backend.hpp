#pragma once
// In-memory backend for unit tests: windows without pixels, a main loop on its own
// thread, and a record of every call in order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend/backend.hpp"
#include "framework/backend/core.hpp"
#include "framework/testing/fake_native_window.hpp"
#include "framework/testing/fake_services.hpp"

namespace framework::testing {

// Everything the backend and the framework did, in order ("window.create main",
// "plugin desktop-cache-reset", "manage DesktopUpdateState", "emit * name {...}").
class Recorder {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  // Entries that begin with the prefix, in order.
  std::vector<std::string> with_prefix(std::string_view prefix) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<std::string> entries_;
};

// How the fake web view answers take_snapshot: with a result (once, or a second time
// with another one), never (the completion is kept alive), or by dropping the completion
// unanswered; at once, or after a delay through the main loop.
struct FakeSnapshotScript {
  SnapshotResult result{SnapshotResult::Status::Ok, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}};
  std::optional<SnapshotResult> second;  // a misbehaving engine completes again
  bool never = false;
  bool drop = false;
  std::chrono::milliseconds delay{0};
};

class FakeWebView : public NativeWebView {
 public:
  explicit FakeWebView(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  ~FakeWebView() override;
  base::Result<void> set_feature(std::string_view identifier, bool enabled) override;
  // Records "webview.set_preference <key> true|false"; keys in unknown_features are refused.
  base::Result<std::optional<std::string>> set_preference(std::string_view key, bool value) override;
  // Records "webview.take_snapshot <width>" and answers as the script says.
  void take_snapshot(int width, std::function<void(SnapshotResult)> completion) override;
  // Main thread: the engine finally completes the snapshots a `never` script held.
  void complete_held(const SnapshotResult& result);
  // Main thread: the engine lets go of the held snapshots unanswered (the page was replaced).
  void drop_held();
  // Identifiers set_feature refuses as unknown.
  std::set<std::string> unknown_features;
  // Set before the capture; read on the main thread.
  FakeSnapshotScript snapshot;
  // Queues work on the main loop (set by the window); used for delayed completions.
  std::function<bool(std::function<void()>)> post_main;

 private:
  std::shared_ptr<Recorder> rec_;
  std::vector<std::function<void(SnapshotResult)>> held_completions_;
  std::vector<std::thread> delayed_;
};

class TestingBackend;

class FakeWindow : public WindowBackend {
 public:
  FakeWindow(TestingBackend& backend, std::string label);
  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  bool is_focused() const override { return focused_; }
  bool is_fullscreen() const override { return fullscreen_; }
  void set_fullscreen(bool fullscreen) { fullscreen_ = fullscreen; }
  bool is_visible() const override { return visible_; }
  base::Result<void> with_webview(std::function<void(NativeWebView&)> fn) override;
  base::Result<void> set_zoom(double factor) override;
  base::Result<void> start_dragging() override;

  FakeWebView& webview() { return *webview_; }
  // When set, with_webview fails as if the web view were gone.
  bool webview_gone = false;
  base::Result<void> with_native_window(std::function<void(NativeWindow&)> fn) override;
  FakeNativeWindow native_window;
  // When set, with_native_window fails as if the native window were unavailable.
  bool native_window_gone = false;

 private:
  TestingBackend& backend_;
  std::string label_;
  bool focused_ = false;
  bool fullscreen_ = false;
  bool visible_ = true;
  std::unique_ptr<FakeWebView> webview_;
};

struct Answer {
  bool ok = false;
  std::string body;  // JSON text when ok, the rejection string otherwise
};

class TestingBackend : public Backend {
 public:
  explicit TestingBackend(std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>());
  ~TestingBackend() override;

  int run(detail::AppCore& core) override;
  bool on_main_thread() const override;
  bool post_main(std::function<void()> fn) override;
  std::vector<std::shared_ptr<WindowBackend>> windows() override;
  bool emit(const std::optional<std::string>& label, std::string_view event, std::string_view payload_json) override;
  void quit(int code) override;
  // Records "restart <executable> <argument>..." instead of replacing the process.
  base::Result<void> restart(const std::filesystem::path& executable, const std::vector<std::string>& argv) override;
  // Records "tray.create <id>" and keeps the options; fails with `tray_error` when set.
  base::Result<void> create_tray(TrayOptions options) override;

  // The trays created so far, with their handlers, so tests can click them (on the main thread).
  std::vector<TrayOptions> trays;
  std::optional<std::string> tray_error;
  Notifications* notifications() override { return &notifications_; }
  UrlOpener* url_opener() override { return &url_opener_; }
  Dialogs* dialogs() override { return &dialogs_; }

  FakeNotifications& fake_notifications() { return notifications_; }
  FakeUrlOpener& fake_url_opener() { return url_opener_; }
  FakeDialogs& fake_dialogs() { return dialogs_; }

  const std::shared_ptr<Recorder>& recorder() const { return rec_; }
  std::shared_ptr<FakeWindow> window(const std::string& label);
  detail::AppCore* core() { return core_; }
  // Stop the loop right after the setup hook (for tests that only watch start-up).
  bool quit_after_ready = false;
  // Told whether the setup hook succeeded, on the main thread.
  std::function<void(bool ok)> on_ready;

 private:
  friend class FakeWindow;
  // Refuses further tasks and drops the queued ones (outside the lock: they may own the core).
  void close_queue();
  std::shared_ptr<Recorder> rec_;
  detail::AppCore* core_ = nullptr;
  std::thread::id main_id_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> quit_code_;
  bool accepting_ = true;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  FakeNotifications notifications_{rec_};
  FakeUrlOpener url_opener_{rec_};
  FakeDialogs dialogs_{rec_, [this](std::function<void()> fn) { return post_main(std::move(fn)); }};
};

// Runs an application on the testing backend on a thread of its own (its main thread)
// and lets a test call commands as a page would.
class Harness {
 public:
  Harness(Builder builder, Context context, std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(),
          RunEventCallback on_run_event = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  AppHandle handle() const { return handle_; }
  TestingBackend& backend() { return *backend_; }
  Recorder& recorder() { return *rec_; }

  // Calls a command as the page of the window would and waits for its answer.
  Answer invoke(const std::string& command, const std::string& payload = "{}", const std::string& window = "main",
                OriginKind origin = OriginKind::Local,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  // Runs fn on the main thread and waits for it.
  void on_main(std::function<void()> fn);

  // What the platform would report, delivered on the main thread as the real backend
  // does; each returns once the hooks have run.
  // The user asks to close the window; true when a hook kept it open.
  bool request_close(const std::string& window = "main");
  void window_event(WindowEvent event, const std::string& window = "main");
  void page_load(PageLoadEvent event, const std::string& window = "main");
  // The desktop asks the running application to come forward.
  void reopen();
  // A second launch handed over its arguments and working directory.
  void second_launch(const std::vector<std::string>& argv, const std::string& cwd);
  // Asks the application to exit and waits for the loop to end; returns its code.
  int stop(int code = 0);
  std::optional<int> exit_code() const { return exit_code_; }
  bool setup_failed() const { return setup_failed_; }

 private:
  std::shared_ptr<Recorder> rec_;
  TestingBackend* backend_ = nullptr;
  AppHandle handle_;
  std::optional<App> app_;
  std::thread thread_;
  std::optional<int> exit_code_;
  std::atomic<bool> finished_{false};
  bool setup_failed_ = false;
  std::promise<void> ready_;
};

// A context for tests: one window "main" and a tiny page.
Context test_context();

}  // namespace framework::testing
