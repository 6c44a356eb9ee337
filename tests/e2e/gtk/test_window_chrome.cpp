// The window's own title band on a real display: frames through the native-window seam
// against what GTK allocates, and the close button's request.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After the test framework: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "framework/gtk/window_chrome.hpp"
#include "temp_home.hpp"

namespace {

// GTK keeps caches under the home (dconf, accessibility) and GLib keeps the folders it
// first looked up for the whole process: one temporary home for the whole program.
class ProgramHome : public ::testing::Environment {
 public:
  void SetUp() override { home_.emplace(); }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<test_support::TempHome> home_;
};
[[maybe_unused]] auto* const program_home = ::testing::AddGlobalTestEnvironment(new ProgramHome);

using framework::NativeView;
using framework::NativeWindow;
using framework::Rect;
using framework::StandardButton;
using framework::gtk::flip_y;
using framework::gtk::WindowChrome;

TEST(FlipY, TakesFramesBetweenBottomLeftAndTopLeft) {
  struct Case {
    Rect bottom_left;
    double parent_height;
    Rect top_left;
  };
  for (const auto& c : {
           Case{{0, 916, 1440, 44}, 960, {0, 0, 1440, 44}},  // a band pinned to the top
           Case{{15, 16, 12, 12}, 44, {15, 16, 12, 12}},     // centred: the same both ways
           Case{{8, 0, 12, 12}, 28, {8, 16, 12, 12}},        // on the bottom edge
           Case{{0, -10, 10, 10}, 30, {0, 30, 10, 10}},      // below the parent
           Case{{3, 2.5, 4, 5}, 20.5, {3, 13, 4, 5}},
       }) {
    EXPECT_EQ(flip_y(c.bottom_left, c.parent_height), c.top_left) << c.bottom_left.y << " in " << c.parent_height;
    EXPECT_EQ(flip_y(c.top_left, c.parent_height), c.bottom_left) << "back";
  }
}

// Runs the main loop until cond holds; the toolkit lays out in its own time.
bool iterate_until(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// Where GTK put a widget, relative to the window's content, top-left based.
Rect allocated_in(GtkWidget* widget, GtkWidget* ancestor) {
  int x = -1;
  int y = -1;
  gtk_widget_translate_coordinates(widget, ancestor, 0, 0, &x, &y);
  return {double(x), double(y), double(gtk_widget_get_allocated_width(widget)),
          double(gtk_widget_get_allocated_height(widget))};
}

struct Window {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* page = gtk_event_box_new();  // stands for the web view
  WindowChrome chrome;
  Window() {
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(page), gtk_label_new("page"));
    chrome = framework::gtk::add_window_chrome(GTK_WINDOW(window), page);
  }
  ~Window() { gtk_widget_destroy(window); }
  void with_native(const std::function<void(NativeWindow&)>& fn) {
    framework::gtk::with_chrome_window(GTK_WINDOW(window), chrome, fn);
  }
  std::vector<Rect> button_frames() {
    std::vector<Rect> out;
    with_native([&](NativeWindow& n) {
      for (auto kind : {StandardButton::Close, StandardButton::Minimize, StandardButton::Zoom}) {
        out.push_back(n.standard_button(kind)->frame());
      }
    });
    return out;
  }
  bool laid_out_at(const std::vector<Rect>& top_left) {
    for (std::size_t i = 0; i < top_left.size(); ++i) {
      if (allocated_in(chrome.buttons[i], chrome.root) != top_left[i]) return false;
    }
    return true;
  }
};

class WindowChromeOnScreen : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)"; }
};

TEST_F(WindowChromeOnScreen, ButtonsGoWhereTheSeamPutsThemAndReportWhereGtkPutThem) {
  Window w;
  // Before the first layout the frames are the ones the widgets will get.
  const std::vector<Rect> initial{{8, 8, 12, 12}, {28, 8, 12, 12}, {48, 8, 12, 12}};
  EXPECT_EQ(w.button_frames(), initial);
  w.with_native([](NativeWindow& n) {
    NativeView* bar = n.standard_button(StandardButton::Close)->superview();
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(bar->superview(), nullptr);
    EXPECT_EQ(bar->superview()->superview(), nullptr);
    EXPECT_EQ(bar->frame(), (Rect{0, 0, 80, 28}));
    EXPECT_EQ(bar->superview()->frame(), (Rect{0, n.frame().height - 28, 80, 28}));
  });

  gtk_widget_show_all(w.window);
  ASSERT_TRUE(iterate_until([&] { return w.laid_out_at(initial); }));
  EXPECT_EQ(w.button_frames(), initial) << "allocated as announced";

  // A 44-point band at the top with the buttons 15 points in, centred.
  w.with_native([](NativeWindow& n) {
    NativeView* bar = n.standard_button(StandardButton::Close)->superview();
    NativeView* band = bar->superview();
    band->set_frame({0, n.frame().height - 44, 80, 44});
    bar->set_frame({0, 0, 80, 44});
    n.standard_button(StandardButton::Close)->set_frame_origin(15, 16);
    n.standard_button(StandardButton::Minimize)->set_frame_origin(35, 16);
    n.standard_button(StandardButton::Zoom)->set_frame_origin(55, 4);  // near the band's bottom
  });
  const std::vector<Rect> placed{{15, 16, 12, 12}, {35, 16, 12, 12}, {55, 4, 12, 12}};
  const std::vector<Rect> placed_top_left{{15, 16, 12, 12}, {35, 16, 12, 12}, {55, 28, 12, 12}};
  EXPECT_EQ(w.button_frames(), placed) << "asked for, not laid out yet";
  ASSERT_TRUE(iterate_until([&] { return w.laid_out_at(placed_top_left); }));
  EXPECT_EQ(allocated_in(w.chrome.band, w.chrome.root), (Rect{0, 0, 80, 44}));
  EXPECT_EQ(w.button_frames(), placed) << "read back from the allocation";

  // Taller content leaves the band at the top; the seam sees it at the new height - 44.
  gtk_window_resize(GTK_WINDOW(w.window), 400, 500);
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_allocated_height(w.chrome.root) >= 500; }));
  w.with_native([](NativeWindow& n) {
    NativeView* band = n.standard_button(StandardButton::Close)->superview()->superview();
    EXPECT_EQ(band->frame().y, n.frame().height - 44);
  });
  EXPECT_TRUE(w.laid_out_at(placed_top_left));
}

TEST_F(WindowChromeOnScreen, TheCloseButtonAsksToCloseLikeTheWindowManager) {
  Window w;
  int asked = 0;
  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     ++*static_cast<int*>(data);
                     return TRUE;  // kept open, as the shell does
                   }),
                   &asked);
  gtk_widget_show_all(w.window);
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(w.window) != FALSE; }));
  gtk_button_clicked(GTK_BUTTON(w.chrome.buttons[0]));
  ASSERT_TRUE(iterate_until([&] { return asked == 1; }));
  EXPECT_TRUE(gtk_widget_get_visible(w.window));
}

TEST_F(WindowChromeOnScreen, OnlyTheButtonsTakeClicksTheRestOfTheBandIsThePages) {
  Window w;
  int page_presses = 0;
  int closes = 0;
  g_signal_connect(w.page, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     ++*static_cast<int*>(data);
                     return TRUE;
                   }),
                   &page_presses);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     ++*static_cast<int*>(data);
                     return TRUE;
                   }),
                   &closes);
  gtk_widget_show_all(w.window);
  ASSERT_TRUE(iterate_until([&] { return w.laid_out_at({{8, 8, 12, 12}, {28, 8, 12, 12}, {48, 8, 12, 12}}); }));
  int ox = 0;
  int oy = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(w.chrome.root, w.window, 0, 0, &ox, &oy));
  int rx = 0;
  int ry = 0;
  gdk_window_get_origin(gtk_widget_get_window(w.window), &rx, &ry);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  auto click = [&](int x, int y) {
    // Through the X server, as a person's click comes: the server picks the window.
    XTestFakeMotionEvent(display, -1, rx + ox + x, ry + oy + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
  };
  // Between the first two buttons and at the band's far end: the page's.
  click(24, 14);
  ASSERT_TRUE(iterate_until([&] { return page_presses == 1; }));
  click(75, 2);
  ASSERT_TRUE(iterate_until([&] { return page_presses == 2; }));
  // On the close button: the button's, not the page's.
  click(14, 14);
  ASSERT_TRUE(iterate_until([&] { return closes == 1; }));
  EXPECT_EQ(page_presses, 2);
}

}  // namespace
