#pragma once
// This system's Bluetooth (BlueZ), keyboard (evdev) and user defaults for the remote
// bridge, with the application's main loop as its main thread.
#include "framework/app.hpp"
#include "xiaomi_remote/platform.hpp"

namespace shell {

xiaomi_remote::Platform system_remote_platform(const framework::AppHandle& app);

}  // namespace shell
