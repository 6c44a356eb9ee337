#pragma once
// Gives the remote bridge this system's Bluetooth (BlueZ), keyboard (evdev) and user
// defaults, with the application's main loop as its main thread. Must run before the
// bridge is made, on the main thread.
#include "framework/app.hpp"

namespace shell::remote {

void install_remote_platform(const framework::AppHandle& app);

}  // namespace shell::remote
