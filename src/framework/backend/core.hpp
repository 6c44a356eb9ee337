#pragma once
// The portable heart of the framework, shared by every backend: managed state, hooks,
// plugins, IPC routing, events and exit. Backends call into it; nothing else should.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend/backend.hpp"

namespace framework::detail {

// Framework and plugin commands are named "plugin:<plugin>|<command>".
inline constexpr std::string_view kPluginPrefix = "plugin:";

// "plugin:<plugin>|<command>" taken apart; nullopt for any other name.
struct PluginCommandName {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommandName> split_plugin_command(std::string_view name);

// A framework command's arguments: one JSON object; an empty payload counts as {}.
base::Result<Json> framework_command_arguments(std::string_view payload, std::string_view command);

// What plugin:event|listen and plugin:event|unlisten were given: the event name, and
// for unlisten the listener's id.
struct ListenArguments {
  std::string event;
  std::optional<std::uint64_t> id;
};
base::Result<ListenArguments> listen_arguments(const Json& args, bool listen);

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppCore();
  ~AppCore();

  // ----- filled by Builder
  std::shared_ptr<const Trace> trace;  // may be null
  std::vector<Plugin> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  PageLoadHook page_load_hook;
  SetupHook setup_hook;
  InvokeHandler invoke;
  WindowEventHook window_event_hook;

  // ----- filled by Builder::build
  Context context;
  std::unique_ptr<PathResolver> paths;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<Runtime> runtime;
  RunEventCallback run_callback;

  std::atomic<bool> restart_requested{false};
  // What a restart starts again, named when the application was built: an update may
  // replace the executable's folder later, and the same path then names the new one.
  base::Result<std::filesystem::path> executable = base::err("not built");
  std::vector<std::string> arguments;
  std::atomic<bool> exiting{false};

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // The plugins' page scripts, in registration order, joined by line feeds. The backend
  // injects its own page-side IPC object before these.
  std::string plugin_init_scripts() const;

  // Backend calls, all on the main thread:
  // the loop is ready and the configured windows exist: runs plugin setup and the setup
  // hook. An error is fatal: the backend reports it and ends the process.
  base::Result<void> ready();
  // One page command. Always answers through the responder, one way or another.
  void handle_ipc(const Invocation& invocation, const Responder& responder);
  // Whether the permission tables let this caller make this call at all; decided from
  // the command, origin and window alone, so a transport may ask before reading a body.
  bool permits(const Invocation& invocation) const;
  void window_event(const Window& window, const WindowEvent& event);
  void page_load(const Window& window, const PageLoadEvent& event);
  void run_event(const RunEvent& event);
  // A second launch of the application handed over its arguments and working directory.
  void second_instance(const std::vector<std::string>& argv, const std::string& cwd);
  // An exit was asked for (AppHandle::exit, the last window closing, a signal): tells the
  // run-event callback, then ends the loop with the code.
  void request_exit(int code);

  // Page event listeners registered through plugin:event|listen, per window label.
  std::mutex listeners_mutex;
  std::map<std::string, std::map<std::uint64_t, std::string>> listeners;
  std::uint64_t next_listener_id = 1;

  // What a window forwards to; the framework's own commands reach the backend here.
  static WindowBackend& backend_of(const Window& window) { return window.backend(); }

 private:
  bool handle_framework_command(const Invocation& invocation, const Responder& responder);
};

}  // namespace framework::detail
