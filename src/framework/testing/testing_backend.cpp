/*
 * Implements the in-memory test backend. A Recorder collects call descriptions under its own
 * mutex, and FakeWindow and FakeWebView record what the framework asks of them.
 * TestingBackend::run serves a task queue on whichever thread calls it, and Harness starts the
 * application on a thread of its own, reaching it only by posting tasks to that queue. run sets
 * core_ and main_id_ before anything else, so on_main_thread and core() mean something only once
 * the loop thread has started. The Harness constructor blocks until on_ready reports whether setup
 * succeeded, and the loop ends once a quit code is set and the queue has drained.
 */
#include "framework/testing/testing_backend.hpp"

#include <cstdio>

#include "framework/generated.hpp"

namespace framework::testing {

// ------------------------------------------------------------------------------ Recorder

void Recorder::add(std::string entry) {
  std::lock_guard lock(m_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Recorder::entries() const {
  std::lock_guard lock(m_);
  return entries_;
}

std::vector<std::string> Recorder::with_prefix(std::string_view prefix) const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    // rfind at position 0 matches only an entry that starts with the prefix; an empty prefix
    // matches every entry.
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

void Recorder::clear() {
  std::lock_guard lock(m_);
  entries_.clear();
}

// ---------------------------------------------------------------------- windows and views

base::Result<void> FakeWebView::set_feature(std::string_view identifier, bool enabled) {
  // A refused identifier returns before recording, so a failed call leaves no entry.
  if (unknown_features.count(std::string(identifier)) != 0) {
    return base::err("unknown web view feature " + std::string(identifier));
  }
  rec_->add("webview.set_feature " + std::string(identifier) + (enabled ? " true" : " false"));
  return {};
}

base::Result<std::optional<std::string>> FakeWebView::set_preference(std::string_view key, bool value) {
  if (unknown_features.count(std::string(key)) != 0) {
    return base::err("NSUnknownKeyException: no preference for the key " + std::string(key));
  }
  rec_->add("webview.set_preference " + std::string(key) + (value ? " true" : " false"));
  // The answer is a fixed text naming the value set, "<fake true>" or "<fake false>".
  return std::optional<std::string>(std::string("<fake ") + (value ? "true" : "false") + ">");
}

FakeWebView::~FakeWebView() {
  // Each delayed delivery sleeps on its own thread before posting, so destroying the view waits up
  // to the longest pending delay.
  for (auto& t : delayed_) t.join();
}

void FakeWebView::take_snapshot(int width, std::function<void(SnapshotResult)> completion) {
  rec_->add("webview.take_snapshot " + std::to_string(width));
  // The script is copied, so a test that changes `snapshot` afterwards does not affect this
  // capture; drop is checked before never, so drop wins when both are set.
  const FakeSnapshotScript script = snapshot;
  if (script.drop) return;
  if (script.never) {
    held_completions_.push_back(std::move(completion));
    return;
  }
  // With `second` set, the same completion is called twice, first with result and then with
  // *second.
  auto deliver = [script, completion = std::move(completion)] {
    completion(script.result);
    if (script.second) completion(*script.second);
  };
  // A zero delay, or no way to reach the main loop, means delivery at once on the calling thread.
  if (script.delay.count() == 0 || !post_main) {
    deliver();
    return;
  }
  // The thread's post result is ignored: if the loop no longer accepts tasks, deliver is destroyed
  // and the completion is never called.
  delayed_.emplace_back([post = post_main, delay = script.delay, deliver = std::move(deliver)] {
    std::this_thread::sleep_for(delay);
    post(deliver);
  });
}

void FakeWebView::complete_held(const SnapshotResult& result) {
  // The list is moved out first, so a completion that starts a new `never` capture adds to a fresh
  // list rather than the one being iterated; clear() leaves the member definitely empty.
  auto held = std::move(held_completions_);
  held_completions_.clear();
  for (auto& completion : held) completion(result);
}

void FakeWebView::drop_held() {
  // The completions are destroyed unanswered when `held` goes out of scope.
  auto held = std::move(held_completions_);
  held_completions_.clear();
}

FakeWindow::FakeWindow(TestingBackend& backend, std::string label)
    : backend_(backend), label_(std::move(label)), webview_(std::make_unique<FakeWebView>(backend.rec_)) {
  // The lambda captures the backend by reference, so the web view's posts go to the same queue as
  // everything else.
  webview_->post_main = [&backend](std::function<void()> fn) { return backend.post_main(std::move(fn)); };
}

void FakeWindow::show() {
  // visible_ starts true; show and hide only flip the flag and record, and is_visible reads it
  // back for reopen.
  visible_ = true;
  backend_.rec_->add("window.show " + label_);
}
void FakeWindow::hide() {
  visible_ = false;
  backend_.rec_->add("window.hide " + label_);
}
void FakeWindow::unminimize() { backend_.rec_->add("window.unminimize " + label_); }
void FakeWindow::set_focus() {
  focused_ = true;
  backend_.rec_->add("window.set_focus " + label_);
}

base::Result<void> FakeWindow::with_webview(std::function<void(NativeWebView&)> fn) {
  // On the main thread fn runs at once. From any other thread it is posted and success is returned
  // before it runs, so the window must still exist when the task executes.
  if (webview_gone) return base::err("the web view is gone");
  if (backend_.on_main_thread()) {
    fn(*webview_);
    return {};
  }
  // Posting fails only once the queue refuses tasks, either after close_queue or after the loop
  // has ended.
  if (!backend_.post_main([this, fn = std::move(fn)] { fn(*webview_); })) return base::err("the event loop has ended");
  return {};
}

base::Result<void> FakeWindow::with_native_window(std::function<void(NativeWindow&)> fn) {
  if (native_window_gone) return base::err("the native window is unavailable");
  // Unlike with_webview, nothing is posted: a call from another thread fails outright.
  if (!backend_.on_main_thread()) return base::err("the native window is reached on the main thread only");
  fn(native_window);
  return {};
}

base::Result<void> FakeWindow::set_zoom(double factor) {
  // std::to_string on a double prints six decimals, so 1.5 is recorded as "window.set_zoom main
  // 1.500000".
  backend_.rec_->add("window.set_zoom " + label_ + " " + std::to_string(factor));
  return {};
}

base::Result<void> FakeWindow::start_dragging() {
  backend_.rec_->add("window.start_dragging " + label_);
  return {};
}

// ----------------------------------------------------------------------------- backend

TestingBackend::TestingBackend(std::shared_ptr<Recorder> recorder) : rec_(std::move(recorder)) {}

TestingBackend::~TestingBackend() = default;

int TestingBackend::run(detail::AppCore& core) {
  core_ = &core;
  main_id_ = std::this_thread::get_id();
  // One FakeWindow per configured window is created and recorded before the setup hook runs, so
  // setup can already find them.
  for (const auto& wc : core.context.config.windows) {
    rec_->add("window.create " + wc.label);
    std::lock_guard lock(m_);
    windows_.push_back(std::make_shared<FakeWindow>(*this, wc.label));
  }
  auto ready = core.ready();
  // On a failed setup the error goes to stderr and the recorder, the loop never runs, and run
  // returns 101.
  if (!ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    rec_->add("setup.failed " + ready.error());
    // Nothing runs after a failed setup; tasks posted from now on (an exit request racing
    // with the failure, say) would hold the core alive from inside its own backend.
    close_queue();
    // on_ready(false) comes after close_queue, so a Harness released by it finds every later post
    // refused and invoke answering "the event loop has ended".
    if (on_ready) on_ready(false);
    return 101;
  }
  rec_->add("setup.done");
  if (on_ready) on_ready(true);
  // The exit request is made before any task is served; queued tasks still run, because the loop
  // stops only when it finds the queue empty.
  if (quit_after_ready) core.request_exit(0);
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(m_);
      // The loop keeps serving queued tasks after quit. It stops only when a code is set and the
      // queue is empty, turning accepting_ off under the same lock so no task can be added after
      // that last check. fn runs outside the lock so that tasks can post further tasks.
      cv_.wait(lock, [&] { return quit_code_.has_value() || !queue_.empty(); });
      if (queue_.empty()) {
        accepting_ = false;
        break;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
  // quit_code_ is always set here, since that is the only way out of the loop.
  rec_->add("loop.end " + std::to_string(*quit_code_));
  return *quit_code_;
}

void TestingBackend::close_queue() {
  // The tasks are swapped out under the lock but destroyed only when `dropped` goes out of scope,
  // after the lock is released, because a task may own the core and its destruction must not run
  // under m_.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_);
    accepting_ = false;
    dropped.swap(queue_);
  }
}

bool TestingBackend::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

bool TestingBackend::post_main(std::function<void()> fn) {
  std::lock_guard lock(m_);
  // A refused task is destroyed without running, and the caller learns of it only through the
  // false result.
  if (!accepting_) return false;
  queue_.push_back(std::move(fn));
  cv_.notify_one();
  return true;
}

std::vector<std::shared_ptr<WindowBackend>> TestingBackend::windows() {
  std::lock_guard lock(m_);
  return {windows_.begin(), windows_.end()};
}

std::shared_ptr<FakeWindow> TestingBackend::window(const std::string& label) {
  std::lock_guard lock(m_);
  for (auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

bool TestingBackend::emit(const std::optional<std::string>& label, std::string_view event, std::string_view payload) {
  // Only a label that names no window fails; no label means every window and is recorded as "*".
  if (label && !window(*label)) return false;
  rec_->add("emit " + (label ? *label : std::string("*")) + " " + std::string(event) + " " + std::string(payload));
  return true;
}

base::Result<void> TestingBackend::create_tray(TrayOptions options) {
  // While tray_error is set, every creation fails and records the failure, and nothing is added to
  // `trays`.
  if (tray_error) {
    rec_->add("tray.create failed " + *tray_error);
    return base::err(*tray_error);
  }
  rec_->add("tray.create " + options.id);
  trays.push_back(std::move(options));
  return {};
}

void TestingBackend::quit(int code) {
  rec_->add("quit " + std::to_string(code));
  std::lock_guard lock(m_);
  // Only the first code is kept, so quit(3) followed by quit(0) still ends the loop with 3; every
  // call is still recorded.
  if (!quit_code_) quit_code_ = code;
  cv_.notify_one();
}

base::Result<void> TestingBackend::restart(const std::filesystem::path& executable,
                                           const std::vector<std::string>& argv) {
  // The executable and each argument are joined by single spaces, e.g. "restart /bin/app --flag
  // value".
  std::string entry = "restart " + executable.string();
  for (const auto& a : argv) entry += " " + a;
  rec_->add(std::move(entry));
  return {};
}

// ------------------------------------------------------------------------------ harness

Harness::Harness(Builder builder, Context context, std::shared_ptr<Recorder> recorder, RunEventCallback on_run_event)
    : rec_(std::move(recorder)) {
  auto backend = std::make_unique<TestingBackend>(rec_);
  // The builder takes ownership of the backend; backend_ keeps a raw pointer to it for posting
  // tasks and for reading the core.
  backend_ = backend.get();
  auto ready = ready_.get_future();
  // on_ready runs on the loop thread and sets setup_failed_ before fulfilling the promise, so the
  // constructing thread reads the flag only after ready.wait().
  backend_->on_ready = [this](bool ok) {
    setup_failed_ = !ok;
    ready_.set_value();
  };
  auto app = builder.build(std::move(context), std::move(backend));
  // A build failure throws before any thread has started, so nothing needs joining.
  if (!app) throw std::runtime_error("build failed: " + app.error());
  app_.emplace(std::move(app).value());
  handle_ = app_->handle();
  thread_ = std::thread([this, on_run_event = std::move(on_run_event)] {
    // exit_code_ is written before finished_, so stop sees the code once the loop is done.
    int code = app_->run(on_run_event);
    exit_code_ = code;
    finished_.store(true);
  });
  ready.wait();
}

Harness::~Harness() {
  // A harness still running at destruction is stopped with code 0 and joined.
  if (thread_.joinable()) stop(0);
}

Answer Harness::invoke(const std::string& command, const std::string& payload, const std::string& window,
                       OriginKind origin, std::chrono::milliseconds timeout) {
  // The promise is shared, so a late answer after a time-out sets a value on a promise that is
  // still alive but that nobody reads.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Invocation inv{command, payload, window, origin};
  auto core = backend_->core();
  bool posted = backend_->post_main([core, inv, promise] {
    core->handle_ipc(inv, Responder([promise](bool ok, std::string body) {
                       promise->set_value(Answer{ok, std::move(body)});
                     }));
  });
  if (!posted) return Answer{false, "the event loop has ended"};
  // A timed-out command may still complete later on the loop thread.
  if (future.wait_for(timeout) != std::future_status::ready) return Answer{false, "<no answer>"};
  return future.get();
}

void Harness::on_main(std::function<void()> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  // The task captures fn and the local promise by reference; this is sound because f.wait() keeps
  // them alive until the task has run. If the post is refused, fn never runs and on_main returns
  // at once.
  if (!backend_->post_main([&] {
        fn();
        done.set_value();
      })) {
    return;
  }
  f.wait();
}

bool Harness::request_close(const std::string& window) {
  // prevented is set only if a hook calls prevent_close. A label with no window leaves it false
  // and is recorded as "closing".
  bool prevented = false;
  on_main([&] {
    auto w = backend_->window(window);
    if (!w) return;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::CloseRequested;
    ev.prevent_close = [&prevented] { prevented = true; };
    backend_->core()->window_event(Window(w), ev);
  });
  rec_->add("window.close_requested " + window + (prevented ? " kept" : " closing"));
  return prevented;
}

void Harness::window_event(WindowEvent event, const std::string& window) {
  on_main([&] {
    if (auto w = backend_->window(window)) backend_->core()->window_event(Window(w), event);
  });
}

void Harness::page_load(PageLoadEvent event, const std::string& window) {
  on_main([&] {
    if (auto w = backend_->window(window)) backend_->core()->page_load(Window(w), event);
  });
}

void Harness::reopen() {
  on_main([&] {
    RunEvent ev;
    ev.kind = RunEvent::Kind::Reopen;
    // has_visible_windows is true when at least one window's visible flag is set.
    for (const auto& w : backend_->windows()) ev.has_visible_windows = ev.has_visible_windows || w->is_visible();
    backend_->core()->run_event(ev);
  });
}

void Harness::second_launch(const std::vector<std::string>& argv, const std::string& cwd) {
  on_main([&] { backend_->core()->second_instance(argv, cwd); });
}

int Harness::stop(int code) {
  if (thread_.joinable()) {
    // The exit is requested only while the loop is still running; the join waits for it either
    // way.
    if (!finished_.load()) handle_.exit(code);
    thread_.join();
  }
  // A second stop finds the thread already joined and returns the same code without asking again.
  return exit_code_.value_or(-1);
}

Context test_context() {
  // A function-local static, so the pointer placed in every context stays valid for the rest of
  // the process.
  static const AssetTable empty_table({}, {}, {});
  Context ctx;
  ctx.config.product_name = "Test";
  ctx.config.version = "1.9.8";
  ctx.config.identifier = "com.example.test";
  WindowConfig main;
  main.title = "Test";
  ctx.config.windows.push_back(main);
  ctx.config.csp = "default-src 'self'";
  ctx.package.name = "Test";
  ctx.package.version = *SemVer::parse("1.9.8");
  ctx.assets = &empty_table;
  ctx.acl = &generated::acl_tables();
  return ctx;
}

}  // namespace framework::testing
