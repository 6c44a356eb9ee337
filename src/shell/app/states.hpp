#pragma once
// The shell's managed states, shared between the main thread and the runtime's tasks.
#include <atomic>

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

struct DesktopLifecycleState {
  std::atomic<bool> quitting{false};
};

}  // namespace shell
