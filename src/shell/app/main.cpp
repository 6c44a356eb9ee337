#include <csignal>

#include "framework/generated.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "shell/app/embedded_context.hpp"
#include "shell/app/run.hpp"
#include "shell/remote/remote_platform.hpp"

int main(int argc, char** argv) {
  // A file-size limit makes a write fail (EFBIG) instead of ending the process: every
  // writer already handles a failed write (the log never fails its caller, the update
  // cache removes what it left), and the process-wide disposition is the entry's to set.
  std::signal(SIGXFSZ, SIG_IGN);
  framework::gtk::connect_session_bus_early();
  shell::RunEnvironment env;
  env.make_backend = [] { return framework::gtk::make_backend(); };
  env.make_context = [] {
    return shell::make_context(generated::config_text(), generated::assets(), generated::default_window_icon(),
                               generated::acl_tables());
  };
  env.make_remote_platform = shell::system_remote_platform;
  env.end_process_with_loop = true;
  env.argv = shell::arguments_of(argc, argv);
  shell::run(env);
}
