#include "shell/remote/remote_connection.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "xiaomi_remote/remote_bridge.h"

namespace shell {

namespace {

// Per process, not per application: the bridge's C callback carries no context, so its
// messages can only find their application here. Set once per installed platform and
// read from whichever thread the bridge's message arrives on. Never destroyed: the relay
// may run until the very end of the process.
std::mutex relay_mutex;
std::shared_ptr<const framework::AppHandle>& relay_target() {
  static auto* target = new std::shared_ptr<const framework::AppHandle>();
  return *target;
}

std::shared_ptr<const framework::AppHandle> current_relay_target() {
  std::lock_guard lock(relay_mutex);
  return relay_target();
}

}  // namespace

bool write_allowed(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 6> kCapabilities = {0x0A, 0x01, 0x00, 0x00, 0x03, 0x03};
  if (bytes.size() == kCapabilities.size()) return std::equal(bytes.begin(), bytes.end(), kCapabilities.begin());
  if (bytes.size() != 2) return false;
  return (bytes[0] == 0x0C && bytes[1] == 0x00) || bytes[0] == 0x0E;
}

base::Result<void> require_main_window(const framework::Window& window) {
  if (window.label() != std::string_view("main")) return base::err(kRemoteNotMainWindow);
  return {};
}

void install_remote_platform(xiaomi_remote::Platform platform) {
  {
    std::lock_guard lock(relay_mutex);
    relay_target().reset();
  }
  xiaomi_remote::install_platform(std::move(platform));
}

void install_remote_callback(const framework::AppHandle& app) {
  {
    std::lock_guard lock(relay_mutex);
    if (!relay_target()) relay_target() = std::make_shared<const framework::AppHandle>(app);
  }
  remote_bridge_set_callback(&on_remote_message);
}

void on_remote_message(const char* text) {
  if (text == nullptr) return;
  try {
    auto value = framework::strict_parse(std::string_view(text));
    if (!value) return;
    auto app = current_relay_target();
    if (!app) return;
    (void)app->emit_to("main", "xiaomi-remote", value->dump());
  } catch (...) {
    // The bridge is C: nothing may unwind into it.
  }
}

base::Result<framework::Json> xiaomi_remote_connect(const framework::AppHandle& app, const framework::Window& window) {
  if (auto main = require_main_window(window); !main) return base::err(main.error());
  install_remote_callback(app);
  bool focused = false;
  try {
    focused = window.is_focused();
  } catch (...) {
    focused = false;  // an unanswerable focus counts as none
  }
  remote_bridge_set_focused(focused);
  remote_bridge_connect();
  return framework::Json(nullptr);
}

base::Result<framework::Json> xiaomi_remote_disconnect(const framework::Window& window) {
  if (auto main = require_main_window(window); !main) return base::err(main.error());
  remote_bridge_disconnect();
  return framework::Json(nullptr);
}

base::Result<framework::Json> xiaomi_remote_write(const framework::Window& window,
                                                  std::span<const std::uint8_t> bytes) {
  if (auto main = require_main_window(window); !main) return base::err(main.error());
  if (!write_allowed(bytes)) return base::err(kRemoteInvalidCommand);
  remote_bridge_write(bytes.data(), bytes.size());
  return framework::Json(nullptr);
}

}  // namespace shell
