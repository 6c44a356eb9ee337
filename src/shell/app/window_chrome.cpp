#include "shell/app/window_chrome.hpp"

#include <cmath>
#include <vector>

namespace shell {

void place_traffic_lights(const framework::Window& window) {
  // The system owns the buttons in full screen; leaving it resizes, which comes back here.
  if (window.is_fullscreen()) return;
  (void)window.with_native_window([](framework::NativeWindow& native) {
    std::vector<framework::NativeView*> buttons;
    for (auto kind :
         {framework::StandardButton::Close, framework::StandardButton::Minimize, framework::StandardButton::Zoom}) {
      if (auto* button = native.standard_button(kind)) buttons.push_back(button);
    }
    if (buttons.size() < 2) return;
    framework::NativeView* title_bar = buttons[0]->superview();
    framework::NativeView* container = title_bar != nullptr ? title_bar->superview() : nullptr;
    if (title_bar == nullptr || container == nullptr) return;

    // Measured before anything moves: a later pass then finds the same spacing again.
    const double spacing = buttons[1]->frame().x - buttons[0]->frame().x;
    const auto band = container->frame();
    container->set_frame({band.x, native.frame().height - kTitleBandHeight, band.width, kTitleBandHeight});
    const auto bar = title_bar->frame();
    title_bar->set_frame({bar.x, 0, bar.width, kTitleBandHeight});
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // std::round takes halves away from zero.
      const double y = std::round((kTitleBandHeight - buttons[i]->frame().height) / 2);
      buttons[i]->set_frame_origin(kFirstButtonInset + spacing * static_cast<double>(i), y);
    }
  });
}

}  // namespace shell
