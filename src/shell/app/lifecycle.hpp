#pragma once
// The single window's lifecycle: closing "main" hides it, focus and page loads reach the
// remote bridge, every exit request releases the remote, marks the application as
// quitting and kills what the application started.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace shell {

// What the hooks call outside the shell's own state. The defaults are the remote
// bridge's entry points and the system process clean-up; tests record instead.
struct LifecycleCalls {
  std::function<void(bool focused)> remote_bridge_set_focused;
  std::function<void()> remote_bridge_disconnect;
  // Lays the window buttons out again; the window chrome installs it. Unset: no buttons.
  std::function<void(const framework::Window&)> place_traffic_lights;
  std::function<void(std::uint32_t root)> kill_descendant_processes;
};
// The process's calls (main thread only).
LifecycleCalls& lifecycle_calls();
// Back to the defaults above.
void reset_lifecycle_calls();

// Shows, un-minimises and focuses "main", if it exists. From any thread.
void show_main_window(const framework::AppHandle& app);

// The exit steps, in order: the remote lets go of its keys, the quitting flag is set,
// every descendant process is killed. Never prevents the exit.
void run_exit_steps(const framework::AppHandle& app);

void lifecycle_window_event(const framework::AppHandle& app, const framework::Window& window,
                            const framework::WindowEvent& event);
void lifecycle_page_load(const framework::AppHandle& app, const framework::Window& window,
                         const framework::PageLoadEvent& event);
void lifecycle_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

}  // namespace shell
