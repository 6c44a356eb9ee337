#pragma once
// Everything the bridge needs of the system, chosen once per process by the shell. Tests
// put fakes in each place.
#include <functional>
#include <memory>

#include "xiaomi_remote/central.hpp"
#include "xiaomi_remote/hid.hpp"

namespace xiaomi_remote {

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual bool is_main_thread() const = 0;
  // Runs the work later on the main thread, after what is already queued.
  virtual void post(std::function<void()> work) = 0;
};

struct Platform {
  std::shared_ptr<MainQueue> main;
  // Makes the Bluetooth manager; it reports its first state later through the delegate.
  std::function<std::unique_ptr<Central>(CentralDelegate&)> make_central;
  // Without a HID system the keys stay where they are and takeover has nothing to do.
  std::shared_ptr<HidSystem> hid;
  std::shared_ptr<UserDefaults> defaults;
};

// The shell calls this before the first remote_bridge_set_callback; a bridge is only made
// once a platform is in place. A platform installed over another starts the remote afresh:
// the bridge made on the one before ends, without giving anything back, as it would with
// its process. Call it on the main thread of the platform before, with none of its calls
// still queued.
void install_platform(Platform platform);

}  // namespace xiaomi_remote
