// Application windows: widget operations from any thread, and what the toolkit tells
// about a window, turned into window and page-load events.
#include <cmath>
#include <memory>

#include "framework/gtk/gtk_internal.hpp"
#include "glib/closure.hpp"

namespace framework::gtk {

// ----------------------------------------------------------------------- operations

base::Result<void> GtkAppWindow::on_widget(std::function<void(GtkAppWindow&)> fn) {
  // Checked on the calling thread so a closed window fails at once. The posted closure checks
  // again because the window may be destroyed before the closure runs.
  if (!alive.load()) return base::err("the window " + label_ + " is gone");
  // Needs the window to be owned by a shared_ptr, as create_window does. The captured reference
  // keeps the object alive until the posted closure runs or is dropped.
  auto self = shared_from_this();
  if (gate_->run_or_post([self, fn = std::move(fn)] {
        // window_destroyed clears widget, so fn never sees a destroyed widget.
        if (self->alive.load() && self->widget != nullptr) fn(*self);
      })) {
    return {};
  }
  return base::err("the main loop no longer accepts work");
}

// The result is discarded: if the window is gone or the loop is stopped, the call is dropped
// without any report.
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

// The GtkNativeWebView is a temporary on the main thread's stack, so fn must not keep a reference
// to it after returning.
base::Result<void> GtkAppWindow::with_webview(std::function<void(NativeWebView&)> fn) {
  if (!alive.load()) return base::err("the web view of " + label_ + " is gone");
  return on_widget([fn = std::move(fn)](GtkAppWindow& w) {
    if (w.view == nullptr) return;
    GtkNativeWebView native(w.view);
    fn(native);
  });
}

base::Result<void> GtkAppWindow::set_zoom(double level) {
  // Rejects NaN, infinity, zero and negative values; 1.5, for example, passes.
  if (!std::isfinite(level) || level <= 0) return base::err("invalid zoom level");
  return on_widget([level](GtkAppWindow& w) {
    if (w.view != nullptr) webkit_web_view_set_zoom_level(w.view, level);
  });
}

base::Result<void> GtkAppWindow::start_dragging() {
  return on_widget([](GtkAppWindow& w) {
    // With no seat or no pointer, nothing is done and the call still reports success.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.widget));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Starts a button-1 move from wherever the pointer is when this closure runs on the main
    // thread, not where the page saw the press.
    gtk_window_begin_move_drag(GTK_WINDOW(w.widget), 1, x, y, GDK_CURRENT_TIME);
  });
}

base::Result<void> GtkAppWindow::with_native_window(std::function<void(NativeWindow&)> fn) {
  // chrome is set only for windows created with the "Overlay" title bar style.
  if (chrome.root == nullptr) return base::err("the window " + label_ + " leaves its buttons to the window manager");
  return on_widget([fn = std::move(fn)](GtkAppWindow& w) { with_chrome_window(GTK_WINDOW(w.widget), w.chrome, fn); });
}

// --------------------------------------------------------------------------- events

namespace {

using WindowRef = std::shared_ptr<GtkAppWindow>;

// Hands an event to the core unless the backend is tearing its windows down.
void deliver(const WindowRef& w, const WindowEvent& event) {
  // During teardown, events are dropped instead of reaching the core.
  if (w->backend()->shutting_down()) return;
  w->backend()->core().window_event(Window(w), event);
}

// The handlers own a strong reference to their window, so the window object lives as
// long as any handler can run; GLib drops it with the widget.
void watch_window(const WindowRef& window) {
  GtkWidget* widget = window->widget;
  glib::connect(widget, "delete-event", [window](GtkWidget*, GdkEvent*) -> gboolean {
    // During shutdown, FALSE lets the default handler destroy the window without asking the core.
    if (window->backend()->shutting_down()) return FALSE;
    // Shared, so a prevent_close kept by the core stays callable. Only calls made before
    // window_event returns can keep the window open.
    auto prevented = std::make_shared<std::atomic<bool>>(false);
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::CloseRequested;
    ev.prevent_close = [prevented] { prevented->store(true); };
    window->backend()->core().window_event(Window(window), ev);
    // TRUE stops the default handler, which keeps the window open.
    return prevented->load() ? TRUE : FALSE;
  });
  glib::connect(widget, "destroy", [window](GtkWidget*) { window->backend()->window_destroyed(*window); });
  glib::connect(widget, "notify::is-active", [window](GObject* object, GParamSpec*) {
    bool active = gtk_window_is_active(GTK_WINDOW(object)) != FALSE;
    // exchange reports only real changes; a repeated notify with the same state sends no event.
    if (window->focused.exchange(active) == active) return;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Focused;
    ev.focused = active;
    deliver(window, ev);
  });
  glib::connect(widget, "window-state-event", [window](GtkWidget*, GdkEventWindowState* event) -> gboolean {
    // Only recorded; no event is sent for fullscreen changes.
    window->fullscreen.store((event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    return FALSE;
  });
  auto visibility = [window](GtkWidget* self) { window->visible.store(gtk_widget_get_visible(self) != FALSE); };
  glib::connect(widget, "show", visibility);
  glib::connect(widget, "hide", visibility);
  // After the toolkit's own handler, so that the window's size is the new one.
  glib::connect(
      widget, "size-allocate",
      [window](GtkWidget* self, GdkRectangle*) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(self), &width, &height);
        // An allocation that leaves the size unchanged, such as 800×600 again, sends no Resized
        // event.
        if (width == window->width && height == window->height) return;
        window->width = width;
        window->height = height;
        WindowEvent ev;
        ev.kind = WindowEvent::Kind::Resized;
        ev.width = width;
        ev.height = height;
        deliver(window, ev);
      },
      G_CONNECT_AFTER);
  glib::connect(widget, "configure-event", [window](GtkWidget*, GdkEventConfigure* event) -> gboolean {
    // Only the position is compared here; size changes are reported by the size-allocate handler.
    if (event->x != window->x || event->y != window->y) {
      window->x = event->x;
      window->y = event->y;
      WindowEvent ev;
      ev.kind = WindowEvent::Kind::Moved;
      ev.x = event->x;
      ev.y = event->y;
      deliver(window, ev);
    }
    return FALSE;
  });
  glib::connect(widget, "notify::scale-factor", [window](GObject* object, GParamSpec*) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
    if (scale == window->scale) return;
    window->scale = scale;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::ScaleFactorChanged;
    ev.scale_factor = scale;
    deliver(window, ev);
  });
  glib::connect(window->view, "load-changed", [window](WebKitWebView* view, WebKitLoadEvent event) {
    // Only Started and Finished are reported; other load stages are ignored.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    if (window->backend()->shutting_down()) return;
    PageLoadEvent ev;
    ev.kind = event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::Started : PageLoadEvent::Kind::Finished;
    const char* uri = webkit_web_view_get_uri(view);
    // A view with no URI reports an empty string.
    ev.url = uri != nullptr ? uri : "";
    window->backend()->core().page_load(Window(window), ev);
  });
}

}  // namespace

// -------------------------------------------------------------------------- lifetime

void GtkBackend::create_window(const WindowConfig& wc) {
  auto window = std::make_shared<GtkAppWindow>(gate_, this, wc.label);
  GtkWidget* widget = gtk_application_window_new(app_.get());
  GtkWindow* gwin = GTK_WINDOW(widget);
  // The title is set although the overlay title bar draws none: the window manager and
  // the task bar still list the window by it.
  gtk_window_set_title(gwin, wc.title.c_str());
  gtk_window_set_default_size(gwin, wc.width, wc.height);
  gtk_window_set_resizable(gwin, wc.resizable ? TRUE : FALSE);

  WebKitWebView* view = create_webview(web_context_.get(), wc, page_script_);
  // Only the exact string "Overlay" adds the custom chrome; any other value puts the view straight
  // into the window.
  if (wc.title_bar_style == "Overlay") {
    window->chrome = add_window_chrome(gwin, GTK_WIDGET(view));
  } else {
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  }

  if (wc.min_width > 0 || wc.min_height > 0) {
    // Both: the size request makes GTK itself refuse smaller sizes, the hint tells the
    // window manager so that the user cannot drag the frame below it either.
    gtk_widget_set_size_request(GTK_WIDGET(view), wc.min_width, wc.min_height);
    // Zero-initialised; GDK_HINT_MIN_SIZE makes only the minimum fields count.
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(gwin, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  // Filled in before the window is added to windows_, so anyone who finds it there under the lock
  // sees a complete window.
  window->widget = widget;
  window->view = view;
  // Seeded so the first notify::scale-factor compares against the real starting value.
  window->scale = gtk_widget_get_scale_factor(widget);
  {
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(window);
  }
  // Connected before the page load starts and the window is shown, so the first load, size and
  // focus events reach the handlers.
  watch_window(window);

  webkit_web_view_load_uri(view, window_url(wc).c_str());
  if (wc.fullscreen) gtk_window_fullscreen(gwin);
  gtk_widget_show_all(widget);
}

void GtkBackend::window_destroyed(GtkAppWindow& window) {
  // Cleared first, so on_widget refuses new work and closures already posted skip their fn.
  window.alive.store(false);
  window.visible.store(false);
  window.focused.store(false);
  window.widget = nullptr;
  window.view = nullptr;
  bool none_left = false;
  // Taken before erasing, so the window stays valid for the event below even if windows_ held a
  // reference to it.
  auto self = window.shared_from_this();
  {
    std::lock_guard lock(windows_mutex_);
    std::erase(windows_, self);
    none_left = windows_.empty();
  }
  // During shutdown there is no Destroyed event and no exit request.
  if (shutting_down_) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Destroyed;
  core_->window_event(Window(self), ev);
  // Closing the last window asks the core to exit with code 0.
  if (none_left) core_->request_exit(0);
}

}  // namespace framework::gtk
