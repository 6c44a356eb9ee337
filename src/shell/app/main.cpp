#include <cstdlib>
#include <stdexcept>

#include "framework/generated.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "shell/app/context.hpp"
#include "shell/app/run.hpp"

namespace shell {

void run() {
  RunEnvironment env;
  env.make_backend = [] { return framework::gtk::make_backend(); };
  env.make_context = [] {
    return make_context(generated::config_text(), generated::assets(), generated::default_window_icon(),
                                generated::acl_tables());
  };
  env.end_process_with_loop = true;
  std::exit(run_with(env));
}

}  // namespace shell

int main() { shell::run(); }
