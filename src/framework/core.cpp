/*
 * Implements the portable core behind Responder, Window, AppHandle, Builder and App. Builder fills
 * a shared AppCore with plugins, state and hooks; build() adds the backend, path resolver and
 * worker runtime and hands the core to App, whose run() drives the backend loop and may restart
 * the process afterwards. AppHandle and Window only forward to the AppCore and its backend. Page
 * commands pass the permission tables first, then go to the framework commands or the
 * application's invoke handler. A Responder's copies share one state, so each command is answered
 * at most once.
 */
#include "framework/backend/core.hpp"

#include "framework/acl/acl.hpp"
#include "framework/process.hpp"
#include "framework/trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace framework {

namespace {

// Records only when a trace was given to the Builder.
void note(const detail::AppCore& core, std::string_view what) {
  if (core.trace) core.trace->record(what);
}

}  // namespace

// ----------------------------------------------------------------------------- Responder

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};

  // exchange returns the previous flag, so only the first caller gets true; every later resolve or
  // reject does nothing.
  bool take() { return !answered.exchange(true); }
  ~State() {
    // Runs when the last Responder copy is gone: a command nobody answered still reaches the sink
    // as a rejection.
    if (!answered.load() && sink) sink(false, "the command ended without an answer");
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve(const Json& value) const { resolve_json_text(dump_lossy(value)); }
void Responder::resolve(const OrderedJson& value) const { resolve_json_text(dump_lossy(value)); }

void Responder::resolve_json_text(std::string json_text) const {
  if (state_ && state_->take()) state_->sink(true, std::move(json_text));
}

void Responder::reject(std::string error) const {
  if (state_ && state_->take()) state_->sink(false, std::move(error));
}

// Marks the command answered without calling the sink, which also silences the rejection in
// State's destructor.
void Responder::abandon() const {
  if (state_) (void)state_->take();
}

// A Responder without state counts as already answered.
bool Responder::answered() const { return !state_ || state_->answered.load(); }

std::string unknown_command_error(std::string_view command) { return "command " + std::string(command) + " not found"; }

std::string unimplemented_command_error(std::string_view command) {
  return "command " + std::string(command) + " is granted but not implemented by this application";
}

// -------------------------------------------------------------------------------- Window

const std::string& Window::label() const { return backend_->label(); }
void Window::show() const { backend_->show(); }
void Window::hide() const { backend_->hide(); }
void Window::unminimize() const { backend_->unminimize(); }
void Window::set_focus() const { backend_->set_focus(); }
bool Window::is_focused() const { return backend_->is_focused(); }
bool Window::is_fullscreen() const { return backend_->is_fullscreen(); }
bool Window::is_visible() const { return backend_->is_visible(); }
base::Result<void> Window::with_webview(std::function<void(NativeWebView&)> fn) const {
  return backend_->with_webview(std::move(fn));
}

// ----------------------------------------------------------------------------- AppHandle

void* AppHandle::find_state(std::type_index type) const {
  // A handle without a core finds no state.
  if (!core_) return nullptr;
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

// Prints the type name and ends the process; there is no error path for unmanaged state.
void AppHandle::abort_missing_state(const char* name) {
  std::fprintf(stderr, "state not managed: %s\n", name);
  std::abort();
}

// Broadcasts to every window (nullopt label); the backend's result is not checked here.
void AppHandle::emit(std::string_view event, std::string_view payload_json) const {
  if (core_->trace) core_->trace->record("emit * " + std::string(event) + " " + std::string(payload_json));
  core_->backend->emit(std::nullopt, event, payload_json);
}

base::Result<void> AppHandle::emit_to(std::string_view label, std::string_view event,
                                      std::string_view payload_json) const {
  // The backend reports false only when no window has this label.
  if (!core_->backend->emit(std::string(label), event, payload_json)) {
    return base::err("window not found: " + std::string(label));
  }
  return {};
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  // Linear search; the first window with the label wins.
  for (auto& w : core_->backend->windows()) {
    if (w->label() == label) return Window(w);
  }
  return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  for (auto& w : core_->backend->windows()) out.emplace_back(w);
  return out;
}

void AppHandle::exit(int code) const {
  // The copy keeps the AppCore alive inside the posted task even if this handle is destroyed
  // first.
  auto core = core_;
  if (core->backend->on_main_thread()) {
    core->request_exit(code);
  } else {
    core->backend->post_main([core, code] { core->request_exit(code); });
  }
}

void AppHandle::restart() const {
  // Set before exiting so App::run, which checks it after the loop ends, starts the process again;
  // the exit code is 0.
  core_->restart_requested.store(true);
  exit(0);
}

base::Result<void> AppHandle::create_tray(TrayOptions options) const {
  return core_->backend->create_tray(std::move(options));
}

const PathResolver& AppHandle::path() const { return *core_->paths; }
const Context& AppHandle::context() const { return core_->context; }
const PackageInfo& AppHandle::package_info() const { return core_->context.package; }
IconView AppHandle::default_window_icon() const { return core_->context.default_window_icon; }
bool AppHandle::on_main_thread() const { return core_->backend->on_main_thread(); }
// Runs fn at once on the main thread, otherwise queues it on the main loop.
void AppHandle::run_on_main(std::function<void()> fn) const {
  if (core_->backend->on_main_thread()) {
    fn();
  } else {
    core_->backend->post_main(std::move(fn));
  }
}
Runtime& AppHandle::runtime() const { return *core_->runtime; }

// ------------------------------------------------------------------------------- AppCore

namespace detail {

AppCore::AppCore() = default;

AppCore::~AppCore() {
  // Stops the worker runtime when the last owner of the core lets go.
  if (runtime) runtime->shutdown();
}

// Scripts are joined by single line feeds and empty ones skipped: "a", "", "b" gives "a\nb".
std::string AppCore::plugin_init_scripts() const {
  std::string out;
  for (const auto& p : plugins) {
    if (p.init_script.empty()) continue;
    if (!out.empty()) out += '\n';
    out += p.init_script;
  }
  return out;
}

// Plugin setups run in registration order before the application's setup hook; only the hook's
// result can make ready fail.
base::Result<void> AppCore::ready() {
  note(*this, "ready");
  auto h = handle();
  for (auto& p : plugins) {
    if (p.setup) p.setup(h);
  }
  if (setup_hook) return setup_hook(h);
  return {};
}

bool AppCore::permits(const Invocation& invocation) const {
  // Without resolved tables, empty ones are checked instead, which grant no framework command.
  static const acl::Tables no_grants;
  const acl::Call call{invocation.command, invocation.origin, invocation.window, invocation.window};
  return acl::allows(context.acl != nullptr ? *context.acl : no_grants, call);
}

void AppCore::handle_ipc(const Invocation& invocation, const Responder& responder) {
  // The permission check comes first, so a refused call reaches neither framework nor application
  // code.
  if (!permits(invocation)) {
    responder.reject(acl::refusal(invocation.command));
    return;
  }
  if (invocation.command.starts_with(kPluginPrefix)) {
    // Prefixed commands never fall through to the invoke handler; false means granted but handled
    // by nothing.
    if (!handle_framework_command(invocation, responder)) {
      responder.reject(unimplemented_command_error(invocation.command));
    }
    return;
  }
  // No handler, or a handler returning false, counts as an unknown command.
  if (!invoke || !invoke(handle(), invocation, responder)) {
    responder.reject(unknown_command_error(invocation.command));
  }
}

void AppCore::window_event(const Window& window, const WindowEvent& event) {
  // A destroyed window's listeners are dropped under the lock shared with listen and unlisten, so
  // a later window with the same label starts empty.
  if (event.kind == WindowEvent::Kind::Destroyed) {
    std::lock_guard lock(listeners_mutex);
    listeners.erase(window.label());
  }
  if (window_event_hook) window_event_hook(handle(), window, event);
}

void AppCore::page_load(const Window& window, const PageLoadEvent& event) {
  if (event.kind == PageLoadEvent::Kind::Started) {
    // A new document starts with no listeners.
    std::lock_guard lock(listeners_mutex);
    listeners.erase(window.label());
  }
  if (page_load_hook) page_load_hook(handle(), window, event);
}

void AppCore::run_event(const RunEvent& event) {
  if (run_callback) run_callback(handle(), event);
}

void AppCore::second_instance(const std::vector<std::string>& argv, const std::string& cwd) {
  auto h = handle();
  for (auto& plugin : plugins) {
    if (plugin.second_instance) plugin.second_instance(h, argv, cwd);
  }
}

void AppCore::request_exit(int code) {
  // Only the first request goes on; later ones, such as a second close, neither repeat
  // ExitRequested nor call quit again.
  if (exiting.exchange(true)) return;
  RunEvent ev;
  ev.kind = RunEvent::Kind::ExitRequested;
  ev.exit_code = code;
  run_event(ev);
  backend->quit(code);
}

}  // namespace detail

// ------------------------------------------------------------------------ Builder and App

Builder::Builder(std::shared_ptr<const Trace> trace) : core_(std::make_shared<detail::AppCore>()) {
  core_->trace = std::move(trace);
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  note(*core_, "plugin " + plugin.name);
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

void Builder::add_state(std::type_index type, const char* name, std::shared_ptr<void> state) {
  if (core_->trace) note(*core_, "manage " + demangle(name));
  core_->states.insert_or_assign(type, std::move(state));
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  note(*core_, "hook page_load");
  core_->page_load_hook = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  note(*core_, "hook setup");
  core_->setup_hook = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  note(*core_, "hook invoke_handler");
  core_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  note(*core_, "hook window_event");
  core_->window_event_hook = std::move(hook);
  return *this;
}

Builder& Builder::arguments(std::vector<std::string> argv) {
  core_->arguments = std::move(argv);
  return *this;
}

base::Result<App> Builder::build(Context context, std::unique_ptr<Backend> backend) {
  note(*core_, "build");
  if (!backend) return base::err("no backend");
  if (context.assets == nullptr) return base::err("the context carries no assets");
  core_->context = std::move(context);
  core_->paths = std::make_unique<PathResolver>(core_->context.config.identifier);
  core_->backend = std::move(backend);
  // At least four workers; hardware_concurrency may report 0, and the max covers that too.
  unsigned workers = std::max(4u, std::thread::hardware_concurrency());
  core_->runtime = std::make_unique<Runtime>(workers);
  // A failure to name the executable is kept and only surfaces if a restart is requested.
  core_->executable = current_executable();
  // Arguments given through Builder::arguments take precedence over the current process's.
  if (core_->arguments.empty()) core_->arguments = current_arguments();
  App app(core_);
  // After this the App is the core's owner through the builder; the builder keeps no reference.
  core_.reset();
  return app;
}

int App::run(RunEventCallback callback) {
  note(*core_, "run");
  core_->run_callback = std::move(callback);
  // Blocks until the loop ends; request_exit has already sent ExitRequested if it ended through
  // it.
  int code = core_->backend->run(*core_);
  RunEvent ev;
  ev.kind = RunEvent::Kind::Exit;
  ev.exit_code = code;
  // Exit is sent after the loop has returned, so the callback sees it even when no exit was
  // requested.
  core_->run_event(ev);
  if (core_->restart_requested.load()) {
    // The exit steps have run with the loop; only the start of the new process is left.
    auto restarted = core_->executable ? core_->backend->restart(*core_->executable, core_->arguments)
                                       : base::Result<void>(base::err(core_->executable.error()));
    if (!restarted) std::fprintf(stderr, "restart failed: %s\n", restarted.error().c_str());
  }
  return code;
}

}  // namespace framework

// Explicit specialization of the deleter call used by std::unique_ptr<Backend>; it deletes through
// Backend's virtual destructor.
void std::default_delete<framework::Backend>::operator()(framework::Backend* backend) const noexcept { delete backend; }
