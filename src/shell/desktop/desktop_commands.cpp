#include "shell/desktop/desktop_commands.hpp"

#include "shell/ipc/decoders.hpp"

namespace shell {

using framework::Json;
using framework::Result;

Result<OpenExternalUrlArgs> decode_open_external_url(const Json& args) {
  ORVEL_TRY(url, take_text(args, "open_external_url", "url"));
  return OpenExternalUrlArgs{std::move(url)};
}

Result<NotifyArgs> decode_desktop_notify(const Json& args) {
  constexpr std::string_view c = "desktop_notify";
  ORVEL_TRY(title, take_text(args, c, "title"));
  ORVEL_TRY(body, take_optional_text(args, c, "body"));
  return NotifyArgs{std::move(title), std::move(body)};
}

Result<NotificationPermissionArgs> decode_desktop_notification_permission(const Json& args) {
  ORVEL_TRY(request, take_flag(args, "desktop_notification_permission", "request"));
  return NotificationPermissionArgs{request};
}

Result<SaveTextFileArgs> decode_desktop_save_text_file(const Json& args) {
  constexpr std::string_view c = "desktop_save_text_file";
  ORVEL_TRY(name, take_text(args, c, "defaultName"));
  ORVEL_TRY(contents, take_text(args, c, "contents"));
  return SaveTextFileArgs{std::move(name), std::move(contents)};
}

// The bodies are not built yet: each registration gets its body in place of
// add_unavailable when it lands.
void register_desktop_commands(CommandTable& table) {
  table.add_unavailable<OpenExternalUrlArgs>("open_external_url", RunsOn::MainThread,
                                             [](const Call& c) { return decode_open_external_url(c.args); });
  table.add_unavailable<NotifyArgs>("desktop_notify", RunsOn::MainThread,
                                    [](const Call& c) { return decode_desktop_notify(c.args); });
  table.add_unavailable<NotificationPermissionArgs>(
      "desktop_notification_permission", RunsOn::MainThread,
      [](const Call& c) { return decode_desktop_notification_permission(c.args); });
  table.add_unavailable<SaveTextFileArgs>("desktop_save_text_file", RunsOn::Worker,
                                          [](const Call& c) { return decode_desktop_save_text_file(c.args); });
}

}  // namespace shell
