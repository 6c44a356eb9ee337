// The application: single instance over D-Bus, start-up, events to pages, exit.
#include <cstdio>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/page_bridge.hpp"
#include "glib/closure.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

namespace {

// Reports Dark when GTK's dark-theme preference is on or the theme name ends in "-dark", ":dark"
// or "-Dark". For example, "Adwaita-dark" gives Dark, while "Adwaita" with the preference off
// gives Light. Without default settings, as when there is no display, the result is Light.
WindowEvent::Theme current_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return WindowEvent::Theme::Light;
  gboolean prefer_dark = FALSE;
  // A variadic call takes no conversion, so the out-parameter helper cannot stand in it.
  char* raw_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &raw_name, nullptr);
  // Takes ownership of the name that g_object_get copied out, so it is freed on return. A null
  // name becomes an empty view, and all three suffix checks on it are false.
  glib::UniquePtr<char> name(raw_name);
  std::string_view theme = name ? std::string_view(name.get()) : std::string_view();
  bool dark_name = theme.ends_with("-dark") || theme.ends_with(":dark") || theme.ends_with("-Dark");
  return prefer_dark || dark_name ? WindowEvent::Theme::Dark : WindowEvent::Theme::Light;
}

}  // namespace

// The gate records the constructing thread as the main thread, and run records it again for the
// thread that runs the loop. The dialogs share the gate so their work reaches the main loop.
GtkBackend::GtkBackend() : gate_(std::make_shared<MainLoopGate>()), ipc_key_(random_ipc_key()) {
  gate_->main_thread = std::this_thread::get_id();
  url_opener_ = make_url_opener();
  dialogs_ = make_dialogs(gate_);
}

// Closing the gate makes later posts from other threads fail, so they do not queue callbacks that
// capture this backend.
GtkBackend::~GtkBackend() { gate_->accepting.store(false); }

// Returns a copy made under the lock, so callers iterate without holding windows_mutex_.
std::vector<std::shared_ptr<WindowBackend>> GtkBackend::windows() {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

// A null view never matches, so a null lookup does not find a window whose view was cleared.
std::shared_ptr<GtkAppWindow> GtkBackend::window_for_view(WebKitWebView* view) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_) {
    if (w->view == view && view != nullptr) return w;
  }
  return nullptr;
}

int GtkBackend::run(detail::AppCore& core) {
  core_ = &core;
  notifications_ = make_notifications(core.context.config.product_name);
  gate_->main_thread = std::this_thread::get_id();
  const auto& id = core.context.config.identifier;
  // If GLib rejects the identifier as an application id, the application gets no id and is
  // non-unique. Every launch then runs by itself and nothing is forwarded as a second instance.
  bool unique = g_application_id_is_valid(id.c_str()) != FALSE;
  app_ = glib::adopt(
      gtk_application_new(unique ? id.c_str() : nullptr,
                          unique ? G_APPLICATION_HANDLES_COMMAND_LINE
                                 : GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE)));
  // The first launch runs its own command line locally; a second launch's arrives over
  // D-Bus as a remote one and ends there, with its arguments handed to the plugins.
  glib::connect(app_.get(), "command-line", [this](GApplication*, GApplicationCommandLine* command_line) -> int {
    if (g_application_command_line_get_is_remote(command_line)) {
      second_instance(command_line);
    } else {
      start();
    }
    // Zero is the command line's exit status, which a remote launch receives as its own.
    return 0;
  });
  // The desktop asks a running application to come forward (org.freedesktop.Application.Activate).
  glib::connect(app_.get(), "activate", [this](GApplication*) { reopen(); });

  // A second launch forwards these to the first one.
  std::vector<std::string> args = core.arguments;
  // g_application_run needs at least argv[0], so a fixed name fills it when the core passed no
  // arguments.
  if (args.empty()) args.emplace_back("orvel");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // argv points into the strings of args, so args must outlive g_application_run. The trailing
  // null ends the array.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(app_.get()), static_cast<int>(args.size()), argv.data());

  // Teardown order: new posts are refused first. Then shutting_down_ makes the window and theme
  // callbacks drop their events while the windows are destroyed below.
  gate_->accepting.store(false);
  shutting_down_ = true;
  for (guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  // The toolkit's settings outlive this backend: their handlers must not.
  for (gulong handler : theme_handlers_) g_signal_handler_disconnect(gtk_settings_get_default(), handler);
  theme_handlers_.clear();
  // The windows are copied under the lock and destroyed outside it. Each destroy emits "destroy",
  // and the window's destroy handling takes windows_mutex_ to remove the window.
  std::vector<std::shared_ptr<GtkAppWindow>> remaining;
  {
    std::lock_guard lock(windows_mutex_);
    remaining = windows_;
  }
  for (auto& w : remaining) {
    if (w->widget != nullptr) gtk_widget_destroy(w->widget);
  }
  app_.reset();
  // An explicit quit's code wins over the loop's status. For example, quit(101) after a failed
  // setup makes run return 101.
  return quit_requested_.load() ? exit_code_.load() : status;
}

// started_ ensures only the first local command line sets up the application. Later local launches
// do nothing here.
void GtkBackend::start() {
  if (started_) return;
  started_ = true;
  // The application stays up without windows until it is asked to exit.
  g_application_hold(G_APPLICATION(app_.get()));
  install_exit_signals();

  web_context_ = glib::adopt(webkit_web_context_new());
  register_schemes(web_context_.get(), this);
  // The page script is the IPC bootstrap keyed by this backend's random key, with the plugins'
  // init scripts appended after a newline. Windows inject it when they are created, so it is
  // complete before create_window runs below.
  page_script_ = ipc_page_script(ipc_key_);
  auto plugin_scripts = core_->plugin_init_scripts();
  if (!plugin_scripts.empty()) {
    page_script_ += "\n";
    page_script_ += plugin_scripts;
  }

  const auto& icon = core_->context.default_window_icon;
  // The icon is used only when its buffer holds exactly width×height×4 RGBA bytes; for example,
  // 32×32 needs 4096 bytes. Otherwise GTK keeps its own default icon.
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
    auto bytes = glib::adopt(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    auto pixbuf =
        glib::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                              static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    gtk_window_set_default_icon(pixbuf.get());
  }

  // Theme watching starts before any window exists, so theme_ already holds the current theme when
  // the first change is compared.
  watch_theme();
  for (const auto& wc : core_->context.config.windows) create_window(wc);

  // ready() runs only after every configured window has been created.
  auto ready = core_->ready();
  if (!ready) {
    // A failed setup ends the process like a panic would.
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    std::fflush(stderr);
    // quit only asks the loop to stop. Setup returns here, and run later returns 101.
    quit(101);
  }
}

// Copies the remote argv and working directory into owned strings before the core sees them. Null
// entries become empty strings.
void GtkBackend::second_instance(GApplicationCommandLine* command_line) {
  int argc = 0;
  glib::UniquePtr<char*> argv(g_application_command_line_get_arguments(command_line, &argc));
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv.get()[i] != nullptr ? argv.get()[i] : "");
  const char* cwd = g_application_command_line_get_cwd(command_line);
  core_->second_instance(args, cwd != nullptr ? cwd : "");
}

// Ignored before start and during teardown. has_visible_windows is true when any window's visible
// flag is set.
void GtkBackend::reopen() {
  if (!started_ || shutting_down_) return;
  RunEvent ev;
  ev.kind = RunEvent::Kind::Reopen;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& w : windows_) ev.has_visible_windows = ev.has_visible_windows || w->visible.load();
  }
  core_->run_event(ev);
}

// Without default settings no handlers are connected, and theme_ keeps its initial value.
void GtkBackend::watch_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  theme_ = current_theme();
  // Both notifications go to theme_changed, which drops those that do not change the derived
  // theme.
  auto changed = [this](GtkSettings*, GParamSpec*) { theme_changed(); };
  theme_handlers_.push_back(glib::connect(settings, "notify::gtk-application-prefer-dark-theme", changed));
  theme_handlers_.push_back(glib::connect(settings, "notify::gtk-theme-name", changed));
}

void GtkBackend::theme_changed() {
  auto theme = current_theme();
  // A theme switch can change both the name and the preference, firing two notifications. Only a
  // real change of the derived theme reaches the windows, and it does so once.
  if (theme == theme_ || shutting_down_) return;
  theme_ = theme;
  std::vector<std::shared_ptr<GtkAppWindow>> targets;
  {
    std::lock_guard lock(windows_mutex_);
    targets = windows_;
  }
  for (auto& w : targets) {
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::ThemeChanged;
    ev.theme = theme;
    // Each window gets its own event, sent after the lock is released.
    core_->window_event(Window(w), ev);
  }
}

// Returns false when the label names no current window or the payload is not JSON. True means the
// script was run or queued, not that a page received it. The label is checked on the caller's
// thread, so the window may be gone when emit_now runs.
bool GtkBackend::emit(const std::optional<std::string>& label, std::string_view event, std::string_view payload_json) {
  if (label) {
    std::lock_guard lock(windows_mutex_);
    bool found = false;
    for (auto& w : windows_) found = found || w->label() == *label;
    if (!found) return false;
  }
  auto script = event_dispatch_script(event, payload_json);
  if (!script) {
    std::fprintf(stderr, "event %.*s dropped: its payload is not JSON\n", static_cast<int>(event.size()), event.data());
    return false;
  }
  // The accepting check inside the callback drops events that were queued before teardown closed
  // the gate.
  gate_->run_or_post([this, gate = gate_, label, script = std::move(*script)] {
    if (gate->accepting.load()) emit_now(label, script);
  });
  return true;
}

// Runs on the main thread. It evaluates the script in every window whose label matches, or in all
// windows when there is no label, and discards the results.
void GtkBackend::emit_now(const std::optional<std::string>& label, const std::string& script) {
  std::vector<std::shared_ptr<GtkAppWindow>> targets;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& w : windows_) {
      if (!label || w->label() == *label) targets.push_back(w);
    }
  }
  for (auto& w : targets) {
    // A window whose view was cleared on destroy is skipped.
    if (w->view == nullptr) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// exchange keeps only the first call's code. For example, quit(101) followed by quit(0) still ends
// with 101.
void GtkBackend::quit(int code) {
  if (quit_requested_.exchange(true)) return;
  exit_code_.store(code);
  // The gate is still open at this point, so from another thread the quit is queued before the
  // gate closes below.
  gate_->run_or_post([this] {
    if (app_) g_application_quit(G_APPLICATION(app_.get()));
  });
  gate_->accepting.store(false);
}

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

// Starts the session bus lookup asynchronously, ahead of the application's registration.
void connect_session_bus_early() {
  // A failure is left to the registration, which asks again and reports it as before.
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        // The callback only finishes the lookup. The bus reference and any error are released when
        // it returns.
        glib::UniquePtr<GError> error;
        auto bus = glib::adopt(g_bus_get_finish(result, glib::out(error)));
      },
      nullptr);
}

}  // namespace framework::gtk
