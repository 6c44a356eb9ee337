#pragma once
// A window that draws its own title band: the page fills the whole window and three
// window buttons (close, minimise, zoom) float over its top-left corner. The toolkit
// draws no title bar but keeps its client-side frame, so the resize edges stay.
#include <gtk/gtk.h>

#include <array>
#include <functional>

#include "framework/native_window.hpp"

namespace framework::gtk {

// The seam counts from the bottom left of the parent, GTK from its top left. The same
// mapping takes a frame either way, given the height of the parent it lies in.
constexpr Rect flip_y(const Rect& frame, double parent_height) {
  return {frame.x, parent_height - frame.y - frame.height, frame.width, frame.height};
}

// The widgets of a window's band; owned by the toolkit, touched on the main thread only.
struct WindowChrome {
  GtkWidget* root = nullptr;            // the window's child: the content under the band
  GtkWidget* band = nullptr;            // floats over the content, holds the bar
  GtkWidget* bar = nullptr;             // holds the buttons
  std::array<GtkWidget*, 3> buttons{};  // in StandardButton order
};

// Makes `window` draw no title bar and puts `content` under a band with the three window
// buttons. The close button asks to close like the window manager's does, so whatever
// answers a close request answers it; minimise iconifies; zoom toggles maximised. Adds
// the result to the window and returns the widgets.
WindowChrome add_window_chrome(GtkWindow* window, GtkWidget* content);

// Runs fn with the band seen as the window's standard buttons and the views that hold
// them. Main thread.
void with_chrome_window(GtkWindow* window, const WindowChrome& chrome, const std::function<void(NativeWindow&)>& fn);

}  // namespace framework::gtk
