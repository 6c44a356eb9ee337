// Feeds "<command name>\n<payload>" to the routing of framework and plugin commands:
// the name split, the argument object and the listen/unlisten arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/backend/core.hpp"
#include "fuzz_require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = framework::detail;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view name = input.substr(0, newline);
  const std::string_view payload = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const auto parts = d::split_plugin_command(name);
  require(parts.has_value() == (name.starts_with("plugin:") && name.find('|') != std::string_view::npos));
  if (parts) {
    // The pieces are views into the name and give it back whole.
    require(std::string("plugin:") + std::string(parts->plugin) + "|" + std::string(parts->command) == name);
    require(parts->plugin.find('|') == std::string_view::npos);
  }

  const auto args = d::framework_command_arguments(payload, parts ? parts->command : name);
  if (!args) {
    require(args.error().starts_with("invalid args for command "));
    return 0;
  }
  require(args->is_object());
  for (bool listen : {true, false}) {
    const auto given = d::listen_arguments(*args, listen);
    if (!given) {
      require(given.error().starts_with("invalid args `"));
      continue;
    }
    require(args->at("event").get<std::string>() == given->event);
    require(given->id.has_value() != listen);
    if (given->id) require(args->at("id").get<std::uint64_t>() == *given->id);
  }
  return 0;
}
