#include "framework/generated.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "shell/app/embedded_context.hpp"
#include "shell/app/run.hpp"
#include "shell/remote/remote_platform.hpp"

int main(int argc, char** argv) {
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
