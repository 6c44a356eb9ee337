// The shell as the update tests build it: the shipped assembly, except that the update
// engine trusts the test's certificate authority and key and asks the test's mirrors,
// all made at run time and handed over in the environment. The waiting time of the
// frontend-ready watchdog comes from there too.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "framework/generated.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/trace.hpp"
#include "shell/app/embedded_context.hpp"
#include "shell/app/run.hpp"
#include "shell/remote/remote_platform.hpp"
#include "shell/updates/update_services.hpp"

namespace {

const char* variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

desktop_updates::Environment test_environment(const framework::AppHandle& app) {
  auto env = shell::shipped_update_environment(app.context());
  if (const char* mirrors = variable("ORVEL_TEST_UPDATE_MIRRORS")) {
    std::istringstream in(mirrors);
    in >> env.mirror_bases[0] >> env.mirror_bases[1];
  }
  if (const char* ca = variable("ORVEL_TEST_UPDATE_CA")) env.ca_bundle_path = ca;
  if (const char* key = variable("ORVEL_TEST_UPDATE_PUBKEY")) env.updater_pubkey = key;
  return env;
}

// The shipped services against the test's environment, with the test's wait when it
// sets one.
class TestUpdateServices final : public shell::EngineUpdateServices {
 public:
  TestUpdateServices() : shell::EngineUpdateServices(test_environment) {
    if (const char* wait = variable("ORVEL_TEST_UPDATE_READY_WAIT_MS")) {
      wait_ = std::chrono::milliseconds(std::strtoll(wait, nullptr, 10));
    }
  }
  std::chrono::milliseconds frontend_ready_wait(const framework::AppHandle& app) const override {
    return wait_ ? *wait_ : shell::EngineUpdateServices::frontend_ready_wait(app);
  }

 private:
  std::optional<std::chrono::milliseconds> wait_;
};

// Every event the shell sends, on standard error before it leaves: the test sees the
// last ones even when the restart overtakes the page's own report of them.
class EmitsOnStandardError final : public framework::Trace {
 public:
  void record(std::string_view what) const override {
    if (what.rfind("emit ", 0) == 0) std::fprintf(stderr, "trace: %.*s\n", static_cast<int>(what.size()), what.data());
  }
};

}  // namespace

int main(int argc, char** argv) {
  shell::RunEnvironment env;
  env.trace = std::make_shared<EmitsOnStandardError>();
  env.argv = shell::arguments_of(argc, argv);
  env.make_backend = [] { return framework::gtk::make_backend(); };
  env.make_context = [] {
    return shell::make_context(generated::config_text(), generated::assets(), generated::default_window_icon(),
                               generated::acl_tables());
  };
  env.make_update_services = [] { return std::make_shared<const TestUpdateServices>(); };
  env.make_remote_platform = shell::system_remote_platform;
  env.end_process_with_loop = true;
  shell::run(env);
}
