#pragma once
// The shell's dispatcher over the testing backend, with the stock plugins registered.
#include <memory>

#include "framework/plugins.hpp"
#include "framework/testing/testing_backend.hpp"
#include "shell_commands.hpp"

namespace desktop_test {

inline std::unique_ptr<framework::testing::Harness> start_shell() {
  framework::Builder b;
  b.plugin(framework::plugins::opener());
  b.plugin(framework::plugins::notification());
  b.plugin(framework::plugins::dialog());
  test_support::route_page_commands(b);
  return std::make_unique<framework::testing::Harness>(std::move(b), framework::testing::test_context());
}

}  // namespace desktop_test
