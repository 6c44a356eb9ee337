// The C entry points: each hops onto the main thread and acts on the single bridge.
#include <memory>
#include <mutex>
#include <utility>

#include "xiaomi_remote/remote_bridge.h"
#include "xiaomi_remote/remote_bridge.hpp"

namespace xiaomi_remote {

namespace {

// Per process, not per application: the five C entry points carry no context, so the one
// bridge and the platform it is made from can only live here.
// Written by the shell before the loop runs and read from any thread afterwards, so the
// platform itself sits behind a lock; the bridge is touched on the main thread only.
// Neither is destroyed at exit: the bridge lives until the process ends (or until a
// platform is installed over its own), and nothing of it may run during static
// destruction, after the loop and the application are gone.
std::mutex platform_mutex;
std::shared_ptr<const Platform>& installed() {
  static auto* platform = new std::shared_ptr<const Platform>();
  return *platform;
}

RemoteBridge* sharedBridge = nullptr;

std::shared_ptr<const Platform> current_platform() {
  std::lock_guard lock(platform_mutex);
  return installed();
}

template <class F>
void runOnMain(F&& work) {
  auto platform = current_platform();
  if (!platform || !platform->main) return;  // nothing can exist yet
  if (platform->main->is_main_thread()) {
    work();
  } else {
    platform->main->post(std::forward<F>(work));
  }
}

}  // namespace

void install_platform(Platform platform) {
  delete sharedBridge;
  sharedBridge = nullptr;
  std::lock_guard lock(platform_mutex);
  installed() = std::make_shared<const Platform>(std::move(platform));
}

}  // namespace xiaomi_remote

using xiaomi_remote::sharedBridge;

extern "C" void remote_bridge_set_callback(remote_bridge_callback callback) {
  xiaomi_remote::runOnMain([callback] {
    if (sharedBridge) return;
    auto platform = xiaomi_remote::current_platform();
    sharedBridge = new xiaomi_remote::RemoteBridge(callback, *platform);
  });
}

extern "C" void remote_bridge_connect(void) {
  xiaomi_remote::runOnMain([] {
    if (sharedBridge) sharedBridge->connect();
  });
}

extern "C" void remote_bridge_disconnect(void) {
  xiaomi_remote::runOnMain([] {
    if (sharedBridge) sharedBridge->disconnect();
  });
}

extern "C" void remote_bridge_set_focused(bool focused) {
  xiaomi_remote::runOnMain([focused] {
    if (sharedBridge) sharedBridge->setFocused(focused);
  });
}

extern "C" void remote_bridge_write(const uint8_t* bytes, size_t count) {
  xiaomi_remote::Bytes buffer;
  if (bytes != nullptr && count > 0) buffer.assign(bytes, bytes + count);
  xiaomi_remote::runOnMain([buffer = std::move(buffer)]() mutable {
    if (sharedBridge) sharedBridge->write(std::move(buffer));
  });
}
