// Feeds arbitrary payload text to the argument decoding of every page command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fuzz_require.hpp"
#include "shell/app/page_commands.hpp"
#include "shell/credentials/credential_commands_internal.hpp"
#include "shell/desktop/desktop_commands_internal.hpp"
#include "shell/diagnostics/diagnostic_commands_internal.hpp"
#include "shell/ipc/decoders.hpp"
#include "shell/remote/remote_commands_internal.hpp"
#include "shell/updates/update_commands_internal.hpp"
#include "shell_commands.hpp"

namespace {

// A success passes unchecked. A refusal's message must start with "invalid args " and quote the
// command in backticks, as `desktop_notify`.
template <class T>
void check(const base::Result<T>& r, std::string_view command) {
  if (r) return;
  // Every refusal names the command it belongs to.
  require(r.error().rfind("invalid args ", 0) == 0);
  require(r.error().find("`" + std::string(command) + "`") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process, on the first input, and reused by every later one.
  static const auto table = test_support::shell_command_table();
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  // Every registered name is tried, so each refusal message is checked against its own command.
  for (auto command : table->names()) {
    auto parsed = shell::parse_arguments(command, payload);
    check(parsed, command);
    if (!parsed) return 0;  // the same for every command
  }
  // Reached only when no command refused the payload; the arguments are decoded again under the
  // name "fuzz" and must form a JSON object.
  const framework::Json args = *shell::parse_arguments("fuzz", payload);
  require(args.is_object());

  check(shell::decode_save_cloud_connection(args), "save_cloud_connection");
  check(shell::decode_open_external_url(args), "open_external_url");
  check(shell::decode_desktop_notify(args), "desktop_notify");
  check(shell::decode_desktop_notification_permission(args), "desktop_notification_permission");
  check(shell::decode_desktop_frontend_ready(args), "desktop_frontend_ready");
  check(shell::decode_desktop_save_text_file(args), "desktop_save_text_file");
  check(shell::decode_install_desktop_update(args), "install_desktop_update");

  auto error = shell::decode_desktop_frontend_error(args);
  check(error, "desktop_frontend_error");
  if (error) {
    const auto& e = args.at("error");
    // The error may come as an array, with kind at index 0 and detail at index 2, or as an object
    // with those keys. Either way, the decoded fields must equal the raw strings.
    const auto& kind = e.is_array() ? e.at(0) : e.at("kind");
    const auto& detail = e.is_array() ? e.at(2) : e.at("detail");
    require(kind.get<std::string>() == error->error.kind);
    require(detail.get<std::string>() == error->error.detail);
  }

  auto log = shell::decode_desktop_frontend_log(args);
  check(log, "desktop_frontend_log");
  // A decoded limit must come from an integer maxBytes, never from a float or a string.
  if (log && log->max_bytes) require(args.at("maxBytes").is_number_integer());

  auto write = shell::decode_xiaomi_remote_write(args);
  check(write, "xiaomi_remote_write");
  if (write) {
    const auto& bytes = args.at("bytes");
    // Each decoded byte must equal the integer at the same index, so nothing is dropped, added or
    // reordered.
    require(bytes.size() == write->size());
    for (std::size_t i = 0; i < bytes.size(); ++i) require(bytes[i].get<std::int64_t>() == (*write)[i]);
  }
  return 0;
}
