/*
 * Runs the application on GTK and WebKit. A GApplication handles single-instance command lines, a
 * shared web context serves every window, and a window is a GtkApplicationWindow holding one
 * WebKit view. MainLoopGate carries work from any thread to the main loop until its accepting flag
 * is cleared. GtkAppWindow methods route widget calls through that gate. The GTK and WebKit signal
 * handlers turn native events into core events. windows_ (guarded by windows_mutex_) and
 * shutting_down_ are shared by emit, window destruction and teardown. The required order is: run,
 * then the local command line, then start, then create_window for each configured window.
 */
#include "framework/gtk/gtk_backend.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/page_bridge.hpp"

namespace framework::gtk {

namespace {

using Callback = std::function<void()>;

// Runs the callback once and removes the source. delete_callback then frees the heap callback,
// whether it ran or the source was removed first.
gboolean run_callback_once(gpointer data) {
  (*static_cast<Callback*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_callback(gpointer data) { delete static_cast<Callback*>(data); }

// Features that throttle or suspend a page while its window is hidden or covered.
constexpr const char* kBackgroundThrottlingFeatures[] = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageDOMTimerThrottlingAutoIncreases",
    "DOMTimersThrottling",
    "HiddenPageCSSAnimationSuspension",
    "PageVisibilityBasedProcessSuppression",
};

// Searches WebKit's full feature list for the identifier and releases the list on both paths. An
// identifier the installed engine does not know is an error.
Result<void> set_settings_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, enabled ? TRUE : FALSE);
      found = true;
      break;
    }
  }
  webkit_feature_list_unref(features);
  if (!found) return err("unknown web view feature: " + std::string(identifier));
  return {};
}

// A page counts as the application's own only when its URL uses kAssetScheme, its host is exactly
// "localhost" and it has no explicit port. A missing or unparsable URI gives false, and so does
// the same scheme with "localhost:8080".
bool is_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool own = scheme != nullptr && host != nullptr && kAssetScheme == scheme && std::string_view(host) == "localhost" &&
             g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return own;
}

// The process's own arguments, which a second launch forwards to the first one.
std::vector<std::string> own_arguments() {
  // On Linux this file holds the arguments, each ended by a NUL byte. For example, "a\0b\0" splits
  // into "a" and "b", and a final piece without a NUL is still taken. An unreadable or empty file
  // leaves only the fixed name.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (out.empty()) out.emplace_back("orvel");
  return out;
}

// Signal handlers reach their window through a heap-held strong reference that the
// signal connection owns, so the window object lives as long as any handler can run.
using WindowRef = std::shared_ptr<GtkAppWindow>;

// data is the WindowRef that connect allocated for this signal connection.
GtkAppWindow& window_of(gpointer data) { return **static_cast<WindowRef*>(data); }

// Each connection owns a new strong reference. GLib deletes it through the destroy notify when the
// handler is disconnected or the instance is finalized.
void connect(gpointer instance, const char* signal, GCallback callback, const WindowRef& window) {
  g_signal_connect_data(
      instance, signal, callback, new WindowRef(window),
      [](gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }, GConnectFlags(0));
}

// Returning TRUE keeps GTK from closing the window. Core handlers must call prevent_close during
// window_event, since the flag is read right after that call. The flag is shared so a retained
// copy of prevent_close never dangles. During shutdown the close always proceeds.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = window_of(data);
  auto* b = w.backend();
  if (b->shutting_down()) return FALSE;
  auto prevented = std::make_shared<std::atomic<bool>>(false);
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  ev.prevent_close = [prevented] { prevented->store(true); };
  b->core().window_event(Window(w.shared_from_this()), ev);
  return prevented->load() ? TRUE : FALSE;
}

// Destruction removes the window from the backend and may end the application.
void on_destroy(GtkWidget*, gpointer data) { window_of(data).backend()->window_destroyed(window_of(data)); }

void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
  auto& w = window_of(data);
  bool active = gtk_window_is_active(GTK_WINDOW(object)) != FALSE;
  // exchange drops notifications that do not change the active state, so the core sees only
  // transitions. The flag is still updated during shutdown.
  if (w.focused.exchange(active) == active) return;
  if (w.backend()->shutting_down()) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Focused;
  ev.focused = active;
  w.backend()->core().window_event(Window(w.shared_from_this()), ev);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // Mirrors the fullscreen bit on every state change. Returning FALSE lets other handlers see the
  // event.
  window_of(data).fullscreen.store((event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  return FALSE;
}

// Connected to both "show" and "hide", and reads the widget's actual visibility rather than which
// signal fired.
void on_visibility(GtkWidget* widget, gpointer data) {
  window_of(data).visible.store(gtk_widget_get_visible(widget) != FALSE);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Only start and finish become page-load events; the other load stages are ignored.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto& w = window_of(data);
  if (w.backend()->shutting_down()) return;
  PageLoadEvent ev;
  ev.kind = event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::Started : PageLoadEvent::Kind::Finished;
  const char* uri = webkit_web_view_get_uri(view);
  ev.url = uri != nullptr ? uri : "";
  w.backend()->core().page_load(Window(w.shared_from_this()), ev);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // Requests other than user media return FALSE, which leaves them to the engine.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // the engine's default: deny
  // Camera and microphone are allowed only for the application's own asset page; any other page is
  // denied.
  if (is_own_page(view)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// The local command line starts the application; a remote one is treated as a second launch.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* b = static_cast<GtkBackend*>(data);
  if (g_application_command_line_get_is_remote(command_line)) {
    b->second_instance(command_line);
  } else {
    b->start();
  }
  return 0;
}

gboolean on_exit_signal(gpointer data) {
  auto* b = static_cast<GtkBackend*>(data);
  b->core().request_exit(0);
  // Keeps the handler installed, so a repeated signal asks to exit again.
  return G_SOURCE_CONTINUE;
}

}  // namespace

// ------------------------------------------------------------------------- MainLoopGate

bool MainLoopGate::post(std::function<void()> fn) {
  // After the gate closes, fn is dropped without running and the caller gets false.
  if (!accepting.load()) return false;
  // The idle source runs at default priority, so posted work competes with ordinary events instead
  // of waiting for an idle loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_callback_once, new Callback(std::move(fn)), delete_callback);
  return true;
}

bool MainLoopGate::run_or_post(std::function<void()> fn) {
  // On the main thread fn runs at once, even after the gate has closed. From other threads it runs
  // only while the gate accepts.
  if (on_main_thread()) {
    fn();
    return true;
  }
  return post(std::move(fn));
}

// --------------------------------------------------------------------------- web view

Result<void> GtkNativeWebView::set_feature(std::string_view identifier, bool enabled) {
  // Changes the settings object of this view.
  return set_settings_feature(webkit_web_view_get_settings(view_), identifier, enabled);
}

namespace {

// Carries the width and completion through the asynchronous snapshot; on_snapshot_ready takes
// ownership of it.
struct SnapshotRequest {
  int width;
  std::function<void(SnapshotResult)> completion;
};

// Cairo's stream callback appends each encoded PNG chunk to the output vector.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// Scales the snapshot to the requested width, keeping the aspect ratio. For example, 1600×900 at
// width 800 gives 800×450. A 1000×1 image at width 10 rounds to height 0, which is raised to 1.
SnapshotResult encode_snapshot(cairo_surface_t* image, int width) {
  SnapshotResult result;
  int source_width = cairo_image_surface_get_width(image);
  int source_height = cairo_image_surface_get_height(image);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS || source_width <= 0 || source_height <= 0) {
    result.status = SnapshotResult::Status::NoImageData;
    return result;
  }
  int height = std::max(1, static_cast<int>(std::lround(double(source_height) * width / source_width)));
  cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Creating the target surface can fail, for example for a very large size; that is reported as
  // NoBitmap.
  if (cairo_surface_status(scaled) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(scaled);
    result.status = SnapshotResult::Status::NoBitmap;
    return result;
  }
  cairo_t* cr = cairo_create(scaled);
  // Separate x and y factors make the source fill the target exactly, despite the rounding of the
  // height.
  cairo_scale(cr, double(width) / source_width, double(height) / source_height);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(scaled);
  // An empty PNG counts as an encoding failure, just like a cairo error.
  if (cairo_surface_write_to_png_stream(scaled, append_png, &result.png) != CAIRO_STATUS_SUCCESS || result.png.empty()) {
    result.png.clear();
    result.status = SnapshotResult::Status::EncodeFailed;
  } else {
    result.status = SnapshotResult::Status::Ok;
  }
  cairo_surface_destroy(scaled);
  return result;
}

void on_snapshot_ready(GObject* source, GAsyncResult* async_result, gpointer data) {
  // Owning the request frees it on every path once the completion has run.
  std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
  GError* error = nullptr;
  cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async_result, &error);
  SnapshotResult result;
  // Any error or missing image reports Failed, and both the error and the image are released.
  if (image == nullptr || error != nullptr) {
    g_clear_error(&error);
    if (image != nullptr) cairo_surface_destroy(image);
    result.status = SnapshotResult::Status::Failed;
  } else {
    result = encode_snapshot(image, request->width);
    cairo_surface_destroy(image);
  }
  request->completion(std::move(result));
}

}  // namespace

void GtkNativeWebView::take_snapshot(int width, std::function<void(SnapshotResult)> completion) {
  // A non-positive width calls the completion at once with a default SnapshotResult and takes no
  // snapshot.
  if (width <= 0) {
    completion(SnapshotResult{});
    return;
  }
  // The engine keeps the view alive until the callback has run.
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot_ready, new SnapshotRequest{width, std::move(completion)});
}

// ----------------------------------------------------------------------------- window

Result<void> GtkAppWindow::on_widget(std::function<void(GtkAppWindow&)> fn) {
  // Refuses once the window has been destroyed. The queued callback checks again, because the
  // window can be destroyed between posting and running.
  if (!alive.load()) return err("the window " + label_ + " is gone");
  auto self = shared_from_this();
  // The captured self keeps the window object alive until the queued callback has run.
  if (gate_->run_or_post([self, fn = std::move(fn)] {
        if (self->alive.load() && self->widget != nullptr) fn(*self);
      })) {
    return {};
  }
  return err("the main loop no longer accepts work");
}

// show, hide, unminimize and set_focus discard the error that on_widget returns.
void GtkAppWindow::show() {
  (void)on_widget([](GtkAppWindow& w) { gtk_widget_show(w.widget); });
}

void GtkAppWindow::hide() {
  (void)on_widget([](GtkAppWindow& w) { gtk_widget_hide(w.widget); });
}

void GtkAppWindow::unminimize() {
  (void)on_widget([](GtkAppWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.widget)); });
}

void GtkAppWindow::set_focus() {
  (void)on_widget([](GtkAppWindow& w) { gtk_window_present(GTK_WINDOW(w.widget)); });
}

// The native wrapper exists only while fn runs, so fn must not keep a reference to it.
Result<void> GtkAppWindow::with_webview(std::function<void(NativeWebView&)> fn) {
  if (!alive.load()) return err("the web view of " + label_ + " is gone");
  return on_widget([fn = std::move(fn)](GtkAppWindow& w) {
    if (w.view == nullptr) return;
    GtkNativeWebView native(w.view);
    fn(native);
  });
}

Result<void> GtkAppWindow::set_zoom(double level) {
  // Rejects NaN, infinities, zero and negative levels. WebKit treats 1.0 as normal size.
  if (!std::isfinite(level) || level <= 0) return err("invalid zoom level");
  return on_widget([level](GtkAppWindow& w) {
    if (w.view != nullptr) webkit_web_view_set_zoom_level(w.view, level);
  });
}

Result<void> GtkAppWindow::start_dragging() {
  return on_widget([](GtkAppWindow& w) {
    // Starts a move with button 1 at the pointer's current position. Nothing happens when the seat
    // has no pointer.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.widget));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.widget), 1, x, y, GDK_CURRENT_TIME);
  });
}

// ---------------------------------------------------------------------------- backend

GtkBackend::GtkBackend() : gate_(std::make_shared<MainLoopGate>()), ipc_key_(random_ipc_key()) {
  gate_->main_thread = std::this_thread::get_id();
}

// web_context_ is a plain reference owned by this backend and released here.
GtkBackend::~GtkBackend() {
  gate_->accepting.store(false);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

// Returns a copy made under the lock, so callers iterate without holding windows_mutex_.
std::vector<std::shared_ptr<WindowBackend>> GtkBackend::windows() {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

// A null view never matches a window.
std::shared_ptr<GtkAppWindow> GtkBackend::window_for_view(WebKitWebView* view) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_) {
    if (w->view == view && view != nullptr) return w;
  }
  return nullptr;
}

int GtkBackend::run(detail::AppCore& core) {
  core_ = &core;
  gate_->main_thread = std::this_thread::get_id();
  const auto& id = core.context.config.identifier;
  // If GLib rejects the identifier, the application gets no id and is non-unique, so no launch is
  // forwarded as a second instance.
  bool unique = g_application_id_is_valid(id.c_str()) != FALSE;
  app_ = gtk_application_new(unique ? id.c_str() : nullptr,
                             unique ? G_APPLICATION_HANDLES_COMMAND_LINE
                                    : GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);

  // The arguments come from the process itself, and a second launch forwards exactly these to the
  // first one.
  auto args = own_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Blocks in the main loop until quit is requested or the hold is released.
  int status = g_application_run(G_APPLICATION(app_), static_cast<int>(args.size()), argv.data());

  // Teardown order: new posts are refused first. Then shutting_down_ makes signal handlers drop
  // their events while the windows are destroyed below.
  gate_->accepting.store(false);
  shutting_down_ = true;
  for (guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  std::vector<std::shared_ptr<GtkAppWindow>> remaining;
  {
    std::lock_guard lock(windows_mutex_);
    remaining = windows_;
  }
  // The windows are destroyed outside the lock, because on_destroy reaches window_destroyed, which
  // takes windows_mutex_ to erase the window.
  for (auto& w : remaining) {
    if (w->widget != nullptr) gtk_widget_destroy(w->widget);
  }
  // The application is released only after its windows are gone.
  g_object_unref(app_);
  app_ = nullptr;
  // An explicit quit's code wins over the loop's status.
  return quit_requested_.load() ? exit_code_.load() : status;
}

// started_ ensures only the first local command line sets up the application.
void GtkBackend::start() {
  if (started_) return;
  started_ = true;
  // The application stays up without windows until it is asked to exit.
  g_application_hold(G_APPLICATION(app_));
  // GLib's Unix signal sources dispatch on the main loop, so on_exit_signal can call the core
  // safely. Teardown removes these sources.
  signal_sources_.push_back(g_unix_signal_add(SIGINT, on_exit_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, on_exit_signal, this));

  // Every window shares this web context, so it and the page script must exist before
  // create_window runs below.
  web_context_ = webkit_web_context_new();
  register_schemes(web_context_, this);
  page_script_ = ipc_page_script(ipc_key_);
  auto plugin_scripts = core_->plugin_init_scripts();
  if (!plugin_scripts.empty()) {
    page_script_ += "\n";
    page_script_ += plugin_scripts;
  }

  const auto& icon = core_->context.default_window_icon;
  // The icon is used only when its buffer holds exactly width×height×4 RGBA bytes; otherwise GTK
  // keeps its own default icon.
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_default_icon(pixbuf);
    // Releases this function's own references after installing the icon.
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  for (const auto& wc : core_->context.config.windows) create_window(wc);

  // ready() runs only after every configured window has been created; on failure quit(101) makes
  // run return 101.
  auto ready = core_->ready();
  if (!ready) {
    // A failed setup ends the process like a panic would.
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    std::fflush(stderr);
    quit(101);
  }
}

// Builds a window and its web view, registers it in windows_, connects its handlers, then loads
// its URL and shows it.
void GtkBackend::create_window(const WindowConfig& wc) {
  auto window = std::make_shared<GtkAppWindow>(gate_, this, wc.label);
  GtkWidget* widget = gtk_application_window_new(app_);
  GtkWindow* gwin = GTK_WINDOW(widget);
  // The title is set although the shell asks for it not to be drawn: the system still
  // lists the window by it. GTK has no overlay title bar, so decorations stay normal.
  gtk_window_set_title(gwin, wc.title.c_str());
  gtk_window_set_default_size(gwin, wc.width, wc.height);
  gtk_window_set_resizable(gwin, wc.resizable ? TRUE : FALSE);

  // Each window gets its own settings. Media streams are enabled so camera and microphone requests
  // reach on_permission_request.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (!wc.background_throttling) {
    // Errors are ignored, so a throttling feature the installed engine does not know is skipped.
    for (const char* feature : kBackgroundThrottlingFeatures) (void)set_settings_feature(settings, feature, false);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected into the top frame only, at document start, so the IPC bootstrap exists before the
  // page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(page_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings,
                                            "user-content-manager", content, nullptr));
  // The view was built with the settings and content manager, so the local references are released
  // here.
  g_object_unref(settings);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

  if (wc.min_width > 0 || wc.min_height > 0) {
    // Both: the size request makes GTK itself refuse smaller sizes, the hint tells the
    // window manager so that the user cannot drag the frame below it either.
    gtk_widget_set_size_request(GTK_WIDGET(view), wc.min_width, wc.min_height);
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(gwin, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  // The window is in windows_ before its page starts loading, so emit and window_for_view can
  // already find it.
  window->widget = widget;
  window->view = view;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(window);
  }
  // Each connection holds its own strong reference to the window object.
  connect(widget, "delete-event", G_CALLBACK(on_delete_event), window);
  connect(widget, "destroy", G_CALLBACK(on_destroy), window);
  connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), window);
  connect(widget, "window-state-event", G_CALLBACK(on_window_state), window);
  connect(widget, "show", G_CALLBACK(on_visibility), window);
  connect(widget, "hide", G_CALLBACK(on_visibility), window);
  connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  // This handler needs no window data; it decides from the view's current URL alone.
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  // A URL containing "://" is used as given. Any other URL is relative to the asset origin; for
  // example, "index.html" becomes kAssetOrigin + "/index.html".
  std::string url = wc.url.find("://") != std::string::npos ? wc.url : std::string(kAssetOrigin) + "/" + wc.url;
  webkit_web_view_load_uri(view, url.c_str());
  // Fullscreen is requested before the first show.
  if (wc.fullscreen) gtk_window_fullscreen(gwin);
  gtk_widget_show_all(widget);
}

// The flags and pointers are cleared first, so later on_widget and with_webview calls refuse or
// skip the window.
void GtkBackend::window_destroyed(GtkAppWindow& window) {
  window.alive.store(false);
  window.visible.store(false);
  window.focused.store(false);
  window.widget = nullptr;
  window.view = nullptr;
  bool none_left = false;
  auto self = window.shared_from_this();
  {
    std::lock_guard lock(windows_mutex_);
    // Removes the window under the lock and notes whether it was the last one.
    std::erase(windows_, self);
    none_left = windows_.empty();
  }
  // During teardown no events are sent and no exit is requested.
  if (shutting_down_) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Destroyed;
  core_->window_event(Window(self), ev);
  // Closing the last window outside teardown asks the core to exit with code 0.
  if (none_left) core_->request_exit(0);
}

// Each plugin that has a second_instance handler receives the core handle, the arguments and the
// working directory, in plugin order.
void GtkBackend::second_instance(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  // Frees the GLib array after its strings have been copied into args.
  g_strfreev(argv);
  const char* cwd = g_application_command_line_get_cwd(command_line);
  std::string dir = cwd != nullptr ? cwd : "";
  auto handle = core_->handle();
  for (auto& plugin : core_->plugins) {
    if (plugin.second_instance) plugin.second_instance(handle, args, dir);
  }
}

// Returns false when the label names no current window or the payload is not JSON. True means the
// script was run or queued.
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
  // The accepting check drops events that were queued before teardown closed the gate.
  gate_->run_or_post([this, gate = gate_, label, script = std::move(*script)] {
    if (gate->accepting.load()) emit_now(label, script);
  });
  return true;
}

// Runs on the main thread. It evaluates the script in every matching window's view (all windows
// without a label) and discards the results.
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
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkBackend::quit(int code) {
  // exchange keeps only the first call's code; for example, quit(101) followed by quit(0) ends
  // with 101.
  if (quit_requested_.exchange(true)) return;
  exit_code_.store(code);
  // From another thread the quit is queued while the gate still accepts, and the gate closes only
  // after that.
  gate_->run_or_post([this] {
    if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
  });
  gate_->accepting.store(false);
}

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace framework::gtk
