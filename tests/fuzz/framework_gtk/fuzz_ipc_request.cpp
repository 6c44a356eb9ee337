// Feeds what a page controls of an IPC request, "<path>\n<key header>", to the command
// name decoding and the key check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "framework/gtk/page_bridge.hpp"
#include "fuzz_require.hpp"

namespace {

constexpr std::string_view kLaunchKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace g = framework::gtk;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view path = input.substr(0, newline);
  const std::optional<std::string_view> key =
      newline == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(input.substr(newline + 1));

  if (const auto command = g::ipc_command_from_path(path)) {
    require(!command->empty());
    require(command->find('\0') == std::string::npos);
    // Decoding never makes a name longer than its escaped form.
    require(command->size() <= path.size());
  }

  require(g::ipc_key_accepted(framework::OriginKind::Remote, key, kLaunchKey));
  require(g::ipc_key_accepted(framework::OriginKind::Local, key, kLaunchKey) == (key == kLaunchKey));
  require(g::ipc_key_accepted(framework::OriginKind::Local, kLaunchKey, kLaunchKey));
  return 0;
}
