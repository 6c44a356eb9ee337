#pragma once
// Helper processes for tests that talk D-Bus: a bus daemon of the test's own and the
// services started on it, driven from the default GLib main context.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "glib/glib.hpp"

namespace test_support {

// Starts argv (searched in PATH) and leaves it unreaped for stop(). With out_fd, its
// standard output comes back through that pipe; quiet sends it to /dev/null instead.
inline GPid spawn(std::vector<std::string> argv, int* out_fd = nullptr, bool quiet = false) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GPid pid = 0;
  glib::UniquePtr<GError> error;
  if (!g_spawn_async_with_pipes(
          nullptr, args.data(), nullptr,
          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | (quiet ? G_SPAWN_STDOUT_TO_DEV_NULL : 0)),
          nullptr, nullptr, &pid, nullptr, out_fd, nullptr, glib::out(error))) {
    ADD_FAILURE() << error->message;
  }
  return pid;
}

inline void stop(GPid pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Iterates the main loop until the condition holds; ctest's time-out ends a test that
// waits for good.
inline void await(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

struct PrivateBus {
  GPid pid = 0;
  std::string address;
};

// A dbus-daemon of its own that starts no services on demand, so that nothing the machine
// has installed answers in place of the test's services, and nothing runs in the home of
// whoever runs the tests (a service gets the bus's environment, not the test's); returns
// once it has said its address. The test target defines ORVEL_SESSION_BUS_CONFIG.
inline PrivateBus start_private_bus() {
  PrivateBus bus;
  int fd = -1;
  bus.pid = spawn({"dbus-daemon", "--config-file=" ORVEL_SESSION_BUS_CONFIG, "--nofork", "--print-address=1"}, &fd);
  if (fd < 0) return bus;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') bus.address.push_back(c);
  close(fd);
  return bus;
}

}  // namespace test_support
