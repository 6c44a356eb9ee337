#pragma once
// The window's standard buttons over the page: the page runs under a transparent title
// band and leaves its top-left corner to them.
#include "framework/app.hpp"

namespace shell {

inline constexpr double kTitleBandHeight = 44;
inline constexpr double kFirstButtonInset = 15;

// Pins a 44-point band to the top of the window and puts the standard buttons in it at
// x = 15, 15 + s, 15 + 2s (s: their spacing as the system laid them out), vertically
// centred. Does nothing in full screen, without a native window, with fewer than two
// buttons or without the views that hold them. Main thread; repeated passes are stable.
void place_traffic_lights(const framework::Window& window);

}  // namespace shell
