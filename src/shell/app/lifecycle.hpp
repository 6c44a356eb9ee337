#pragma once
// The single window's lifecycle: closing "main" hides it, focus and page loads reach the
// remote bridge, every exit request releases the remote, marks the application as
// quitting and kills what the application started. What they call outside the shell comes
// from the application's DesktopLifecycleState.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace shell {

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
