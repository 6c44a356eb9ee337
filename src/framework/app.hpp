#pragma once
// Our desktop web-view application framework: the portable API the shell is written
// against. Backends (GTK + WebKitGTK, and an in-memory one for tests) sit behind Backend.
#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/context.hpp"
#include "framework/json.hpp"
#include "framework/origin.hpp"
#include "framework/paths.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace framework {

class Backend;
class WindowBackend;
class NativeWebView;
namespace detail {
struct AppCore;
}

// ---------------------------------------------------------------------------- IPC

struct Invocation {
  std::string command;
  std::string payload;  // the argument object's JSON text exactly as the page sent it
  std::string window;   // label of the calling window
  OriginKind origin = OriginKind::Local;
};

// Answers one call, once, from any thread. Later answers are ignored; a responder
// dropped without an answer rejects the call so that the page's promise always settles.
class Responder {
 public:
  // ok: body is JSON text; not ok: body is the rejection string.
  using Sink = std::function<void(bool ok, std::string body)>;

  Responder() = default;
  explicit Responder(Sink sink);

  void resolve(const Json& value) const;
  void resolve(const OrderedJson& value) const;
  void resolve_json_text(std::string json_text) const;
  void reject(std::string error) const;
  // Leaves the call unanswered for good: the application is about to restart, and a
  // dropped responder must not reject the call meanwhile.
  void abandon() const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// -------------------------------------------------------------------------- windows

// A window of the application, addressed by its label. Cheap to copy.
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
  Result<void> with_webview(std::function<void(NativeWebView&)> fn) const;

  WindowBackend& backend() const { return *backend_; }

 private:
  std::shared_ptr<WindowBackend> backend_;
};

// ---------------------------------------------------------------------------- events

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, Reopen } kind = Kind::Ready;
  std::optional<int> exit_code;  // ExitRequested, Exit
  bool has_visible_windows = false;  // Reopen
};

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Destroyed, Resized, Moved } kind = Kind::Focused;
  bool focused = false;
  // CloseRequested only: call to keep the window open.
  std::function<void()> prevent_close;
};

struct PageLoadEvent {
  enum class Kind { Started, Finished } kind = Kind::Started;
  std::string url;
};

// --------------------------------------------------------------------------- handle

// The application as hooks, commands and tasks see it. Cheap to copy, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  template <class T>
  T& state() const {
    auto* p = find_state(std::type_index(typeid(T)));
    if (p == nullptr) abort_missing_state(typeid(T).name());
    return *static_cast<T*>(p);
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(std::type_index(typeid(T))));
  }

  // Sends an event with a JSON payload (already serialised) to every window.
  void emit(std::string_view event, std::string payload_json) const;
  // Sends it to the window with that label only; fails when there is none.
  Result<void> emit_to(std::string_view label, std::string_view event, std::string payload_json) const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Asks the loop to end with this code; the run-event callback sees ExitRequested first.
  void exit(int code) const;
  // Ends the loop and starts the application again with the same arguments.
  void restart() const;

  const PathResolver& path() const;
  const Context& context() const;
  const PackageInfo& package_info() const;
  IconView default_window_icon() const;

  bool on_main_thread() const;
  void run_on_main(std::function<void()> fn) const;
  Runtime& runtime() const;

  detail::AppCore& core() const { return *core_; }
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  void* find_state(std::type_index type) const;
  [[noreturn]] static void abort_missing_state(const char* name);
  std::shared_ptr<detail::AppCore> core_;
};

// --------------------------------------------------------------------------- plugins

// Handles the plugin's own commands ("plugin:<name>|<command>", the part after "|").
using PluginCommand = std::function<bool(const AppHandle&, std::string_view command, const Invocation&, Responder)>;

struct Plugin {
  std::string name;
  std::string init_script;  // injected at document start, top-level frame only
  std::function<void(const AppHandle&)> setup;  // when the application is built
  PluginCommand command;
  // Called on a second launch of the application with its arguments and working directory.
  std::function<void(const AppHandle&, std::vector<std::string> argv, std::string cwd)> second_instance;
};

class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name) { plugin_.name = std::move(name); }
  PluginBuilder& js_init_script(std::string script) {
    plugin_.init_script = std::move(script);
    return *this;
  }
  PluginBuilder& setup(std::function<void(const AppHandle&)> fn) {
    plugin_.setup = std::move(fn);
    return *this;
  }
  PluginBuilder& command(PluginCommand fn) {
    plugin_.command = std::move(fn);
    return *this;
  }
  Plugin build() { return std::move(plugin_); }

 private:
  Plugin plugin_;
};

// ----------------------------------------------------------------------------- hooks

using SetupHook = std::function<Result<void>(const AppHandle&)>;
// Returns whether the command belonged to the handler; unhandled names are rejected by the framework.
using InvokeHandler = std::function<bool(const AppHandle&, const Invocation&, Responder)>;
using PageLoadHook = std::function<void(const AppHandle&, const Window&, const PageLoadEvent&)>;
using WindowEventHook = std::function<void(const AppHandle&, const Window&, const WindowEvent&)>;
using RunEventCallback = std::function<void(const AppHandle&, const RunEvent&)>;

// ---------------------------------------------------------------------------- builder

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop until the application exits; returns the exit code.
  int run(RunEventCallback callback);

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    add_state(std::type_index(typeid(T)), typeid(T).name(), std::make_shared<T>(std::forward<Args>(args)...));
    return *this;
  }
  Builder& on_page_load(PageLoadHook hook);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHook hook);

  // Builds the application on this backend; fails when the backend cannot start.
  Result<App> build(Context context, std::unique_ptr<Backend> backend);

 private:
  void add_state(std::type_index type, const char* name, std::shared_ptr<void> state);
  std::shared_ptr<detail::AppCore> core_;
};

// Framework answer to a command name nobody handles.
std::string unknown_command_error(std::string_view command);
// Framework answer to a granted framework command that this framework does not carry.
std::string unimplemented_command_error(std::string_view command);

}  // namespace framework
