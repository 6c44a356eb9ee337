/*
 * Declares the callbacks the shell hands to the framework. Only the setup callback can fail; the
 * others pass their arguments on to the shell's lifecycle handlers.
 */
#pragma once
// The shell's hooks into the framework's application life.
#include "framework/app.hpp"

namespace shell {

base::Result<void> setup_callback(const framework::AppHandle& app);
void page_load_callback(const framework::AppHandle& app, const framework::Window& window,
                        const framework::PageLoadEvent& event);
void window_event_callback(const framework::AppHandle& app, const framework::Window& window,
                           const framework::WindowEvent& event);
void run_event_callback(const framework::AppHandle& app, const framework::RunEvent& event);
// The argv and cwd of a second launch are ignored; the main window is shown instead.
void single_instance_callback(const framework::AppHandle& app, const std::vector<std::string>& argv,
                              const std::string& cwd);

}  // namespace shell
