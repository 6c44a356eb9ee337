/*
 * Decodes the JSON arguments of each desktop command into its argument struct and registers the
 * four commands in the command table, each with the thread it runs on, a decoder and a body. Each
 * decoder stops at the first key that take_text, take_optional_text or take_flag rejects and
 * returns that error, and it passes the command name along for the error text. Two bodies answer
 * through their return value. The two deferred bodies receive a Responder and answer later, from
 * the notification or save-dialog code.
 */
#include "shell/desktop/desktop_commands.hpp"

#include "shell/desktop/desktop_commands_internal.hpp"
#include "shell/desktop/external_links.hpp"
#include "shell/desktop/notifications.hpp"
#include "shell/desktop/save_text_file.hpp"
#include "shell/ipc/decoders.hpp"

namespace shell {

using base::Result;
using framework::Json;

// Only the presence and type of "url" are checked here, and whether the link may be opened is
// decided later by open_external_url.
Result<OpenExternalUrlArgs> decode_open_external_url(const Json& args) {
  ORVEL_TRY(url, take_text(args, "open_external_url", "url"));
  return OpenExternalUrlArgs{std::move(url)};
}

Result<NotifyArgs> decode_desktop_notify(const Json& args) {
  constexpr std::string_view kCommand = "desktop_notify";
  ORVEL_TRY(title, take_text(args, kCommand, "title"));
  // The title is required, while the body may be absent and is then left as an empty optional.
  ORVEL_TRY(body, take_optional_text(args, kCommand, "body"));
  return NotifyArgs{std::move(title), std::move(body)};
}

Result<NotificationPermissionArgs> decode_desktop_notification_permission(const Json& args) {
  ORVEL_TRY(request, take_flag(args, "desktop_notification_permission", "request"));
  return NotificationPermissionArgs{request};
}

Result<SaveTextFileArgs> decode_desktop_save_text_file(const Json& args) {
  constexpr std::string_view kCommand = "desktop_save_text_file";
  ORVEL_TRY(name, take_text(args, kCommand, "defaultName"));
  // Both keys are required, and the two texts are moved into the struct rather than copied, since
  // contents may be large.
  ORVEL_TRY(contents, take_text(args, kCommand, "contents"));
  return SaveTextFileArgs{std::move(name), std::move(contents)};
}

void register_desktop_commands(CommandTable& table) {
  table.add<OpenExternalUrlArgs>(
      "open_external_url", RunsOn::MainThread, [](const Call& c) { return decode_open_external_url(c.args); },
      [](const Call& c, OpenExternalUrlArgs& a) { return open_external_url(c.app, a.url); });
  // Answered once the notification service has answered; the main thread only starts
  // the notification on its way.
  table.add_deferred<NotifyArgs>(
      "desktop_notify", RunsOn::MainThread, [](const Call& c) { return decode_desktop_notify(c.args); },
      [](const Call& c, NotifyArgs& a, const framework::Responder& responder) {
        desktop_notify(c.app, a.title, a.body, responder);
      });
  table.add<NotificationPermissionArgs>(
      "desktop_notification_permission", RunsOn::MainThread,
      [](const Call& c) { return decode_desktop_notification_permission(c.args); },
      [](const Call& c, NotificationPermissionArgs& a) { return desktop_notification_permission(c.app, a.request); });
  // A worker decodes what may be a large text; the body only opens the dialog, and the
  // answer comes once the person has chosen and the text is written.
  table.add_deferred<SaveTextFileArgs>(
      "desktop_save_text_file", RunsOn::Worker, [](const Call& c) { return decode_desktop_save_text_file(c.args); },
      [](const Call& c, SaveTextFileArgs& a, const framework::Responder& responder) {
        // The contents are moved on into the pending save, which holds them until the person has
        // chosen, so a.contents is left moved-from.
        desktop_save_text_file(c.app, a.default_name, std::move(a.contents), responder);
      });
}

}  // namespace shell
