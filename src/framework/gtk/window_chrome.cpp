// The window's own title band and its three buttons, and the native-window seam over
// them. Frames reach the seam bottom-left based; GTK places top-left based.
#include "framework/gtk/window_chrome.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "glib/closure.hpp"

namespace framework::gtk {

namespace {

// The band as it stands before anyone lays it out, like a system title bar: 28 high,
// 12-point round buttons 20 apart from x 8, vertically centred. The band is only as wide
// as its buttons need; the rest of the top edge stays the page's.
constexpr int kBarHeight = 28;
constexpr int kBandWidth = 80;
constexpr int kButtonSize = 12;
constexpr int kButtonSpacing = 20;
constexpr int kButtonInset = 8;

// Small and round, so that the page under the band stays usable. The classes carry the
// look for every state (the theme's backdrop and hover styles would bring back a frame).
constexpr char kCss[] = R"css(
.orvel-titlebar {
  min-height: 0;
  padding: 0;
  margin: 0;
  border: none;
  box-shadow: none;
  background: none;
}
button.orvel-window-button {
  min-width: 12px;
  min-height: 12px;
  padding: 0;
  margin: 0;
  border: none;
  border-radius: 50%;
  box-shadow: none;
  background-image: none;
  outline: none;
}
button.orvel-window-button:active { opacity: 0.7; }
button.orvel-window-button.close { background-color: #f25f5c; }
button.orvel-window-button.minimize { background-color: #ffc43d; }
button.orvel-window-button.zoom { background-color: #3bb273; }
)css";

constexpr const char* kLaidOut = "orvel-chrome-laid-out";
constexpr const char* kBandRect = "orvel-chrome-band-rect";

GtkCssProvider* chrome_css() {
  // One provider for the process; every style context of the band holds a reference.
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, kCss, -1, nullptr);
    return p;
  }();
  return provider;
}

void style(GtkWidget* widget, std::initializer_list<const char*> classes) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(chrome_css()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  for (const char* name : classes) gtk_style_context_add_class(context, name);
}

// Whether the toolkit has allocated the widget since its geometry was last asked to
// change. Until then its frame is the one asked for.
bool laid_out(GtkWidget* widget) { return g_object_get_data(G_OBJECT(widget), kLaidOut) != nullptr; }
void set_laid_out(GtkWidget* widget, bool value) {
  g_object_set_data(G_OBJECT(widget), kLaidOut, value ? GINT_TO_POINTER(1) : nullptr);
}
void track_layout(GtkWidget* widget) {
  glib::connect(widget, "size-allocate", [](GtkWidget* self, GdkRectangle*) { set_laid_out(self, true); });
}

// Where the band floats over the content, in the content's top-left coordinates.
GdkRectangle& band_rect(GtkWidget* band) {
  return *static_cast<GdkRectangle*>(g_object_get_data(G_OBJECT(band), kBandRect));
}

Rect to_rect(int x, int y, int width, int height) {
  return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(width), static_cast<double>(height)};
}

int whole(double v) { return static_cast<int>(std::lround(v)); }

class ChromeWindow;

// The band (top, no superview), the bar in it or one button in the bar.
class ChromeView final : public NativeView {
 public:
  ChromeView(GtkWidget* widget, ChromeView* parent, const NativeWindow& window)
      : widget_(widget), parent_(parent), window_(window) {}

  Rect frame() const override { return flip_y(top_left_frame(), parent_height()); }

  void set_frame(const Rect& frame) override {
    const Rect tl = flip_y(frame, parent_height());
    if (is_band()) {
      place_band({whole(tl.x), whole(tl.y), whole(tl.width), whole(tl.height)});
      return;
    }
    move(whole(tl.x), whole(tl.y));
    int width = 0;
    int height = 0;
    gtk_widget_get_size_request(widget_, &width, &height);
    if (width != whole(tl.width) || height != whole(tl.height)) {
      gtk_widget_set_size_request(widget_, whole(tl.width), whole(tl.height));
      set_laid_out(widget_, false);
    }
  }

  void set_frame_origin(double x, double y) override {
    const Rect now = top_left_frame();
    const Rect tl = flip_y({x, y, now.width, now.height}, parent_height());
    if (is_band()) {
      place_band({whole(tl.x), whole(tl.y), whole(now.width), whole(now.height)});
      return;
    }
    move(whole(tl.x), whole(tl.y));
  }

  NativeView* superview() override { return parent_; }

 private:
  bool is_band() const { return parent_ == nullptr; }
  GtkWidget* parent_widget() const { return gtk_widget_get_parent(widget_); }
  double parent_height() const { return is_band() ? window_.frame().height : parent_->frame().height; }

  Rect top_left_frame() const {
    if (laid_out(widget_)) {
      int x = 0;
      int y = 0;
      if (gtk_widget_translate_coordinates(widget_, parent_widget(), 0, 0, &x, &y)) {
        return to_rect(x, y, gtk_widget_get_allocated_width(widget_), gtk_widget_get_allocated_height(widget_));
      }
    }
    // Not laid out yet: where the widget will be put. A fixed container gives a child
    // its minimum size at its position; the band gets at least its minimum size too.
    GtkRequisition min{};
    gtk_widget_get_preferred_size(widget_, &min, nullptr);
    if (is_band()) {
      const GdkRectangle& r = band_rect(widget_);
      return to_rect(r.x, r.y, std::max(r.width, min.width), std::max(r.height, min.height));
    }
    int x = 0;
    int y = 0;
    gtk_container_child_get(GTK_CONTAINER(parent_widget()), widget_, "x", &x, "y", &y, nullptr);
    return to_rect(x, y, min.width, min.height);
  }

  void move(int x, int y) {
    int now_x = 0;
    int now_y = 0;
    gtk_container_child_get(GTK_CONTAINER(parent_widget()), widget_, "x", &now_x, "y", &now_y, nullptr);
    if (now_x == x && now_y == y) return;  // a move queues a new layout of the window
    gtk_fixed_move(GTK_FIXED(parent_widget()), widget_, x, y);
    set_laid_out(widget_, false);
  }

  void place_band(const GdkRectangle& rect) {
    GdkRectangle& stored = band_rect(widget_);
    if (stored.x == rect.x && stored.y == rect.y && stored.width == rect.width && stored.height == rect.height) return;
    stored = rect;
    set_laid_out(widget_, false);
    gtk_widget_queue_resize(widget_);
  }

  GtkWidget* widget_;
  ChromeView* parent_;
  const NativeWindow& window_;
};

class ChromeWindow final : public NativeWindow {
 public:
  ChromeWindow(GtkWindow* window, const WindowChrome& chrome)
      : window_(window), chrome_(chrome), band_(chrome.band, nullptr, *this), bar_(chrome.bar, &band_, *this) {
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
      if (chrome.buttons[i] != nullptr) buttons_[i] = std::make_unique<ChromeView>(chrome.buttons[i], &bar_, *this);
    }
  }

  // The content's size (the band's parent), at the window's place on the screen.
  Rect frame() const override {
    int width = 0;
    int height = 0;
    if (laid_out(chrome_.root)) {
      width = gtk_widget_get_allocated_width(chrome_.root);
      height = gtk_widget_get_allocated_height(chrome_.root);
    } else {
      gtk_window_get_size(window_, &width, &height);
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(window_, &x, &y);
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(window_)));
    return flip_y(to_rect(x, y, width, height), gdk_window_get_height(root));
  }

  NativeView* standard_button(StandardButton kind) override {
    const auto i = static_cast<std::size_t>(kind);
    return i < buttons_.size() ? buttons_[i].get() : nullptr;
  }

 private:
  GtkWindow* window_;
  const WindowChrome& chrome_;
  ChromeView band_;
  ChromeView bar_;
  std::array<std::unique_ptr<ChromeView>, 3> buttons_;
};

GtkWidget* window_button(StandardButton kind) {
  static constexpr const char* kClasses[] = {"close", "minimize", "zoom"};
  GtkWidget* button = gtk_button_new();
  style(button, {"orvel-window-button", kClasses[static_cast<int>(kind)]});
  // The page keeps the keyboard: a click on a button must not take the focus from it.
  gtk_widget_set_can_focus(button, FALSE);
  gtk_widget_set_focus_on_click(button, FALSE);
  auto toplevel = [](GtkButton* b) { return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(b))); };
  switch (kind) {
    case StandardButton::Close:
      // The same request as the window manager's close, so the close handling decides.
      glib::connect(button, "clicked", [toplevel](GtkButton* b) { gtk_window_close(toplevel(b)); });
      break;
    case StandardButton::Minimize:
      glib::connect(button, "clicked", [toplevel](GtkButton* b) { gtk_window_iconify(toplevel(b)); });
      break;
    case StandardButton::Zoom:
      glib::connect(button, "clicked", [toplevel](GtkButton* b) {
        GtkWindow* window = toplevel(b);
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
      });
      break;
  }
  return button;
}

}  // namespace

WindowChrome add_window_chrome(GtkWindow* window, GtkWidget* content) {
  WindowChrome chrome;
  // An empty title bar of no height: GTK then draws the window's frame itself, with its
  // resize edges, and the window manager draws no title bar of its own.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  style(titlebar, {"orvel-titlebar"});
  gtk_window_set_titlebar(window, titlebar);

  chrome.root = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(chrome.root), content);

  chrome.band = gtk_fixed_new();
  g_object_set_data_full(G_OBJECT(chrome.band), kBandRect, new GdkRectangle{0, 0, kBandWidth, kBarHeight},
                         [](gpointer p) { delete static_cast<GdkRectangle*>(p); });
  gtk_overlay_add_overlay(GTK_OVERLAY(chrome.root), chrome.band);
  // Only the buttons take the pointer; the rest of the band belongs to the page under it.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(chrome.root), chrome.band, TRUE);
  glib::connect(chrome.root, "get-child-position",
                [band = chrome.band](GtkOverlay*, GtkWidget* child, GdkRectangle* allocation) -> gboolean {
                  if (child != band) return FALSE;
                  GtkRequisition min{};
                  gtk_widget_get_preferred_size(band, &min, nullptr);
                  const GdkRectangle& r = band_rect(band);
                  *allocation = {r.x, r.y, std::max(r.width, min.width), std::max(r.height, min.height)};
                  return TRUE;
                });

  chrome.bar = gtk_fixed_new();
  gtk_widget_set_size_request(chrome.bar, kBandWidth, kBarHeight);
  gtk_fixed_put(GTK_FIXED(chrome.band), chrome.bar, 0, 0);
  for (auto kind : {StandardButton::Close, StandardButton::Minimize, StandardButton::Zoom}) {
    const int i = static_cast<int>(kind);
    GtkWidget* button = window_button(kind);
    gtk_fixed_put(GTK_FIXED(chrome.bar), button, kButtonInset + kButtonSpacing * i, (kBarHeight - kButtonSize) / 2);
    chrome.buttons[static_cast<std::size_t>(i)] = button;
  }

  for (GtkWidget* widget : {chrome.root, chrome.band, chrome.bar}) track_layout(widget);
  // Shown from the start, so that they have their sizes before the window shows.
  for (GtkWidget* widget : {chrome.band, chrome.bar}) gtk_widget_show(widget);
  for (GtkWidget* button : chrome.buttons) {
    track_layout(button);
    gtk_widget_show(button);
  }
  gtk_container_add(GTK_CONTAINER(window), chrome.root);
  return chrome;
}

void with_chrome_window(GtkWindow* window, const WindowChrome& chrome, const std::function<void(NativeWindow&)>& fn) {
  ChromeWindow native(window, chrome);
  fn(native);
}

}  // namespace framework::gtk
