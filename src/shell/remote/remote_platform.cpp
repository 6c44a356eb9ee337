/*
 * Assembles the remote bridge's platform from system pieces: a main queue that hands work to the
 * application's main loop, a factory for the Bluetooth central, a HID system over the kernel, and,
 * when the application has a config directory, a defaults file "user-defaults.json" in it.
 */
#include "shell/remote/remote_platform.hpp"

#include <memory>
#include <utility>

#include "xiaomi_remote/bluez/bluez_central.hpp"
#include "xiaomi_remote/evdev/evdev_hid.hpp"
#include "xiaomi_remote/user_defaults_file.hpp"

namespace shell {

namespace {

// Holds its own handle, so the queue stays usable for as long as the bridge keeps the shared
// pointer.
class AppMainQueue final : public xiaomi_remote::MainQueue {
 public:
  explicit AppMainQueue(framework::AppHandle app) : app_(std::move(app)) {}
  bool is_main_thread() const override { return app_.on_main_thread(); }
  void post(std::function<void()> work) override { app_.run_on_main(std::move(work)); }

 private:
  framework::AppHandle app_;
};

}  // namespace

std::shared_ptr<xiaomi_remote::MainQueue> app_main_queue(const framework::AppHandle& app) {
  return std::make_shared<AppMainQueue>(app);
}

xiaomi_remote::Platform system_remote_platform(const framework::AppHandle& app) {
  xiaomi_remote::Platform platform;
  platform.main = app_main_queue(app);
  platform.make_central = [](xiaomi_remote::CentralDelegate& delegate) {
    return xiaomi_remote::bluez::make_central(delegate);
  };
  platform.hid = xiaomi_remote::evdev::make_hid_system(xiaomi_remote::evdev::system_kernel());
  // Without a config directory, defaults stays as the Platform was default-constructed.
  if (auto dir = app.path().app_config_dir()) {
    platform.defaults = std::make_shared<xiaomi_remote::UserDefaultsFile>(*dir / "user-defaults.json");
  }
  return platform;
}

}  // namespace shell
