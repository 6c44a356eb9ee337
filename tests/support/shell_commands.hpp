#pragma once
// The shell's own page command table, routed as the shell routes it, for tests that reach
// the bodies through the framework. Its update flows are fakes that do nothing: no test
// that uses this reaches the update engine.
#include <memory>
#include <utility>

#include "framework/app.hpp"
#include "shell/app/page_commands.hpp"
#include "shell/ipc/dispatcher.hpp"
#include "shell/updates/update_services.hpp"

namespace test_support {

// Update services for tables whose update flows no test reaches: nothing is found,
// fetched or installed, and nothing is tidied or restarted.
class NoUpdateServices final : public shell::UpdateServices {
 public:
  base::Result<std::optional<framework::Update>> check(const framework::AppHandle&) const override {
    return base::err("no update engine");
  }
  base::Result<desktop_updates::BuildFile> download(const framework::AppHandle&, const framework::Update&,
                                                    const std::filesystem::path&,
                                                    const std::atomic<bool>&) const override {
    return base::err("no update engine");
  }
  base::Result<void> install(const framework::AppHandle&, const framework::Update&,
                             const desktop_updates::BuildFile&) const override {
    return base::err("no update engine");
  }
  void tidy(const framework::AppHandle&) const override {}
  void restart(const framework::AppHandle&) const override {}
};

inline std::shared_ptr<const shell::CommandTable> shell_command_table() {
  return shell::page_command_table(std::make_shared<const NoUpdateServices>());
}

inline void route_page_commands(framework::Builder& builder,
                                std::shared_ptr<const shell::CommandTable> table = shell_command_table()) {
  builder.invoke_handler(
      [table = std::move(table)](const framework::AppHandle& app, const framework::Invocation& inv,
                                 framework::Responder r) { return shell::dispatch(table, app, inv, std::move(r)); });
}

}  // namespace test_support
