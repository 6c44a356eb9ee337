#pragma once
// Our desktop web-view application framework: the portable API the shell is written
// against (with window.hpp, webview.hpp and ipc.hpp). Backends (GTK + WebKitGTK, and an
// in-memory one for tests) implement framework/backend/, which only the framework sees.
#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "framework/context.hpp"
#include "framework/ipc.hpp"
#include "framework/json.hpp"
#include "framework/paths.hpp"
#include "framework/runtime.hpp"
#include "framework/trace.hpp"
#include "framework/tray.hpp"
#include "framework/webview.hpp"
#include "framework/window.hpp"

namespace framework {
class Backend;
}
// The shell hands a backend to Builder::build without seeing the backend interface, so
// the owner's deleter must not need the complete type: it is defined with the core.
template <>
struct std::default_delete<framework::Backend> {
  constexpr default_delete() noexcept = default;
  // clang-format 14 joins a requires clause to the declaration after it and wraps the
  // result, which would move the NOLINT off the constructor's line.
  // clang-format off
  template <class U>
    requires std::is_convertible_v<U*, framework::Backend*>
  default_delete(const default_delete<U>&) noexcept {}  // NOLINT(google-explicit-constructor): as std's
  // clang-format on
  void operator()(framework::Backend* backend) const noexcept;
};

namespace framework {

class Dialogs;
class Notifications;
class UrlOpener;
namespace detail {
struct AppCore;
}

// ---------------------------------------------------------------------------- events

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, Reopen } kind = Kind::Ready;
  std::optional<int> exit_code;      // ExitRequested, Exit
  bool has_visible_windows = false;  // Reopen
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
  void emit(std::string_view event, std::string_view payload_json) const;
  // Sends it to the window with that label only; fails when there is none.
  base::Result<void> emit_to(std::string_view label, std::string_view event, std::string_view payload_json) const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Asks the loop to end with this code; the run-event callback sees ExitRequested first.
  void exit(int code) const;
  // Ends the loop and starts the application again with the same arguments.
  void restart() const;

  // Main thread. Builds the status-bar tray, which stays for the rest of the run.
  base::Result<void> create_tray(TrayOptions options) const;

  const PathResolver& path() const;
  const Context& context() const;
  const PackageInfo& package_info() const;
  IconView default_window_icon() const;

  bool on_main_thread() const;
  void run_on_main(std::function<void()> fn) const;
  Runtime& runtime() const;

  // The services of the stock plugins: nullptr unless the plugin is registered
  // (plugins::notification, plugins::opener, plugins::dialog) and the backend has one.
  Notifications* notifications() const;
  UrlOpener* url_opener() const;
  Dialogs* dialogs() const;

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
  std::string init_script;                      // injected at document start, top-level frame only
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

using SetupHook = std::function<base::Result<void>(const AppHandle&)>;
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
  // Traces into `trace` when given, from the first step on.
  explicit Builder(std::shared_ptr<const Trace> trace = nullptr);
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
  // The process's arguments as main() received them, the program name first: what a
  // restart starts again with and what the backend's command line sees. Unset, they
  // are read from the system.
  Builder& arguments(std::vector<std::string> argv);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHook hook);

  // Builds the application on this backend; fails when the backend cannot start.
  base::Result<App> build(Context context, std::unique_ptr<Backend> backend);

 private:
  void add_state(std::type_index type, const char* name, std::shared_ptr<void> state);
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace framework
