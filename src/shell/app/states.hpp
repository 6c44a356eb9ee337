#pragma once
// The shell's managed states, shared between the main thread and the runtime's tasks.
#include <atomic>
#include <cstdint>
#include <memory>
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
// the remote bridge's entry points, the window buttons' layout and the system's process
// clean-up (lifecycle.cpp); a test's recorders otherwise.
class LifecycleCalls {
 public:
  virtual ~LifecycleCalls() = default;
  virtual void remote_bridge_set_focused(bool focused) const = 0;
  virtual void remote_bridge_disconnect() const = 0;
  // Lays the window buttons out again.
  virtual void place_traffic_lights(const framework::Window& window) const = 0;
  virtual void kill_descendant_processes(std::uint32_t root) const = 0;
};

struct DesktopLifecycleState {
  // With the shipped calls.
  DesktopLifecycleState();
  explicit DesktopLifecycleState(std::unique_ptr<const LifecycleCalls> calls) : calls(std::move(calls)) {}

  std::atomic<bool> quitting{false};
  // Fixed for the application's life, so any thread may call them.
  const std::unique_ptr<const LifecycleCalls> calls;
};

}  // namespace shell
