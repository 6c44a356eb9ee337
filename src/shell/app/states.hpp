#pragma once
// The shell's managed states, shared between the main thread and the runtime's tasks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "framework/app.hpp"
#include "framework/runtime.hpp"

namespace shell {

// Held only around an update install.
struct DesktopInstallGate {
  framework::BlockingMutex lock;
};

struct DesktopUpdateState {
  std::atomic<bool> busy{false};
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> frontend_ready{false};
};

// What the lifecycle hooks call outside the shell's own state: in the shipped application
// the remote bridge's entry points and the system's process clean-up; a test's recorders
// otherwise.
struct LifecycleCalls {
  std::function<void(bool focused)> remote_bridge_set_focused;
  std::function<void()> remote_bridge_disconnect;
  // Lays the window buttons out again. Unset: no buttons.
  std::function<void(const framework::Window&)> place_traffic_lights;
  std::function<void(std::uint32_t root)> kill_descendant_processes;
};

struct DesktopLifecycleState {
  // With the shipped calls (src/shell/app/lifecycle.cpp).
  DesktopLifecycleState();
  explicit DesktopLifecycleState(LifecycleCalls calls) : calls(std::move(calls)) {}

  std::atomic<bool> quitting{false};
  // Fixed for the application's life, so any thread may read them.
  const LifecycleCalls calls;
};

}  // namespace shell
