#include "shell/remote/remote_commands.hpp"

#include <array>
#include <atomic>
#include <string_view>

#include "xiaomi_remote/remote_bridge.h"

namespace shell::remote {

namespace {

// Set once, read from whichever thread the bridge's message arrives on, and kept for
// the life of the process (the relay may run until the very end).
std::atomic<framework::AppHandle*> remote_app_handle{nullptr};

}  // namespace

bool write_allowed(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 6> kCapabilities = {0x0A, 0x01, 0x00, 0x00, 0x03, 0x03};
  if (bytes.size() == kCapabilities.size()) return std::equal(bytes.begin(), bytes.end(), kCapabilities.begin());
  if (bytes.size() != 2) return false;
  return (bytes[0] == 0x0C && bytes[1] == 0x00) || bytes[0] == 0x0E;
}

framework::Result<void> require_main_window(const framework::Window& window) {
  if (window.label() != std::string_view("main")) return framework::err(kNotMainWindow);
  return {};
}

void install_remote_callback(const framework::AppHandle& app) {
  auto* clone = new framework::AppHandle(app);
  framework::AppHandle* expected = nullptr;
  if (!remote_app_handle.compare_exchange_strong(expected, clone, std::memory_order_acq_rel)) delete clone;
  remote_bridge_set_callback(&on_remote_message);
}

void on_remote_message(const char* text) {
  if (text == nullptr) return;
  try {
    auto value = framework::strict_parse(std::string_view(text));
    if (!value) return;
    auto* app = remote_app_handle.load(std::memory_order_acquire);
    if (app == nullptr) return;
    (void)app->emit_to("main", "xiaomi-remote", value->dump());
  } catch (...) {
    // The bridge is C: nothing may unwind into it.
  }
}

void reset_relay_for_testing() { delete remote_app_handle.exchange(nullptr); }

framework::Result<framework::Json> xiaomi_remote_connect(const framework::AppHandle& app,
                                                         const framework::Window& window) {
  if (auto main = require_main_window(window); !main) return framework::err(main.error());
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

framework::Result<framework::Json> xiaomi_remote_disconnect(const framework::Window& window) {
  if (auto main = require_main_window(window); !main) return framework::err(main.error());
  remote_bridge_disconnect();
  return framework::Json(nullptr);
}

framework::Result<framework::Json> xiaomi_remote_write(const framework::Window& window,
                                                       std::span<const std::uint8_t> bytes) {
  if (auto main = require_main_window(window); !main) return framework::err(main.error());
  if (!write_allowed(bytes)) return framework::err(kInvalidCommand);
  remote_bridge_write(bytes.data(), bytes.size());
  return framework::Json(nullptr);
}

}  // namespace shell::remote
