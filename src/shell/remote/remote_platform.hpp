#pragma once
// This system's Bluetooth (BlueZ), keyboard (evdev) and user defaults for the remote
// bridge, with the application's main loop as its main thread.
#include <memory>

#include "framework/app.hpp"
#include "xiaomi_remote/platform.hpp"

namespace shell {

xiaomi_remote::Platform system_remote_platform(const framework::AppHandle& app);

// The application's main loop as the bridge's main thread, for a platform of other seams.
std::shared_ptr<xiaomi_remote::MainQueue> app_main_queue(const framework::AppHandle& app);

}  // namespace shell
