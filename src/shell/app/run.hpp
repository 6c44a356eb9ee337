#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "shell/updates/update_services.hpp"
#include "xiaomi_remote/platform.hpp"

namespace shell {

// What run() takes from its surroundings, so tests can drive it on another backend.
struct RunEnvironment {
  std::function<std::unique_ptr<framework::Backend>()> make_backend;
  // Builds the generated application context; the default one is the embedded one.
  std::function<framework::Context()> make_context;
  // End the process as soon as the loop has ended, without waiting for tasks still
  // running on the runtime (a download, a capture): nothing they do matters any more.
  bool end_process_with_loop = false;
  // The update flows' engine, installer and restart; the shipped ones when unset.
  std::function<std::shared_ptr<const UpdateServices>()> make_update_services;
  // The remote bridge's Bluetooth, keyboards and user defaults, made on the main thread as
  // the setup starts: system_remote_platform for the shell itself. Unset, no bridge is
  // made and the remote's commands reach nothing, so a run that forgets it never touches
  // the system's devices or the person's user defaults.
  std::function<xiaomi_remote::Platform(const framework::AppHandle&)> make_remote_platform;
  // What the framework traces its calls into; none for the shell itself.
  std::shared_ptr<const framework::Trace> trace;
  // The arguments main() received, the program name first.
  std::vector<std::string> argv;
};

// Assembles the shell and hands the main thread to the event loop; ends the process.
[[noreturn]] void run(const RunEnvironment& env);

// run() without ending the process: returns the exit code.
int run_with(const RunEnvironment& env);

// main()'s arguments as the run environment takes them.
std::vector<std::string> arguments_of(int argc, char** argv);

// The page init script composed from the two page scripts and the fixture flag.
std::string compose_init_script(bool local_fixture);

// True only when QUORVEX_DESKTOP_SIDECAR_FIXTURE is exactly "1".
bool local_fixture_flag();

}  // namespace shell
