#pragma once
// The native window's standard buttons (close, minimise, zoom) and the views that hold
// them, as far as the shell lays them out. Frames are in points, each in its parent's
// coordinates with the origin at the bottom left; a backend whose toolkit counts from the
// top converts. Main thread only.
#include <optional>

namespace framework {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class StandardButton { Close = 0, Minimize = 1, Zoom = 2 };

class NativeView {
 public:
  virtual ~NativeView() = default;
  virtual Rect frame() const = 0;
  virtual void set_frame(const Rect& frame) = 0;
  virtual void set_frame_origin(double x, double y) = 0;
  // The view that holds this one; nullptr at the top.
  virtual NativeView* superview() = 0;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Rect frame() const = 0;
  // nullptr for a kind of button the window does not have.
  virtual NativeView* standard_button(StandardButton kind) = 0;
};

}  // namespace framework
