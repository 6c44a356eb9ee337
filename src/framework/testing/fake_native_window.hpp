#pragma once
// A native window of plain frames for tests of the button layout: a window, a title-bar
// container, a title-bar view inside it and the three standard buttons inside that,
// laid out as a system would before the shell moves anything. Any piece can be taken
// away to see how the layout copes.
#include <array>
#include <memory>

#include "framework/native_window.hpp"

namespace framework::testing {

class FakeNativeView : public NativeView {
 public:
  FakeNativeView(Rect frame, NativeView* parent) : frame_(frame), parent_(parent) {}
  Rect frame() const override { return frame_; }
  void set_frame(const Rect& frame) override { frame_ = frame; }
  void set_frame_origin(double x, double y) override {
    frame_.x = x;
    frame_.y = y;
  }
  NativeView* superview() override { return parent_; }
  void detach() { parent_ = nullptr; }

 private:
  Rect frame_;
  NativeView* parent_;
};

class FakeNativeWindow : public NativeWindow {
 public:
  // A 1440 x 960 window whose 14-point buttons start at x 7, 20 points apart.
  FakeNativeWindow() { set_buttons(14, 20); }

  Rect frame() const override { return frame_; }
  NativeView* standard_button(StandardButton kind) override { return buttons[static_cast<int>(kind)].get(); }

  // Lays the buttons out afresh as the system would: x 7, 7 + spacing, ...
  void set_buttons(double height, double spacing) {
    for (int i = 0; i < 3; ++i) {
      buttons[i] = std::make_unique<FakeNativeView>(Rect{7 + spacing * i, 6, 14, height}, title_bar.get());
    }
  }

  Rect frame_{100, 100, 1440, 960};
  std::unique_ptr<FakeNativeView> container = std::make_unique<FakeNativeView>(Rect{0, 932, 1440, 28}, nullptr);
  std::unique_ptr<FakeNativeView> title_bar = std::make_unique<FakeNativeView>(Rect{0, 0, 1440, 28}, container.get());
  std::array<std::unique_ptr<FakeNativeView>, 3> buttons;
};

}  // namespace framework::testing
