/*
 * Builds the default set of page-command bodies: each std::function member of CommandBodies is
 * bound either to a shell routine, directly when its signature already matches or through a small
 * lambda that adapts the result, or to a stub that rejects with the text from not_available_error.
 * The save and clear wrappers turn a plain success into JSON null and pass any error text through
 * unchanged. Every one of the 18 members is assigned here, because a default-constructed
 * std::function throws std::bad_function_call when called.
 */
#include "shell/ipc/command_bodies.hpp"

#include "agent_window/capture.hpp"
#include "shell/credentials/agent_connection_info.hpp"
#include "shell/credentials/cloud_session.hpp"
#include "shell/diagnostics/frontend_reports.hpp"
#include "shell/remote/remote_commands.hpp"
#include "shell/updates/update_commands.hpp"

namespace shell {

// For example "desktop_notify" gives "desktop_notify is not available yet", the same wording the
// command table's withdrawn commands reject with.
std::string not_available_error(std::string_view command) {
  return std::string(command) + " is not available yet";
}

namespace {

// Binds a body that refuses the call until the command's implementation lands.
template <class Body>
void unavailable(Body& body, std::string_view command) {
  // The generic lambda accepts whatever parameters the member declares, so one template fits every
  // signature, and it returns the member's own result type so the error converts to JsonAnswer,
  // RecordAnswer or the install member's void result. The name is captured as an owned copy so the
  // stub never depends on the caller's string_view outliving it.
  body = [name = std::string(command)](auto&&...) -> typename Body::result_type {
    return framework::err(not_available_error(name));
  };
}

}  // namespace

// One line per command: replace the `unavailable` line by the body when it lands.
CommandBodies default_command_bodies() {
  CommandBodies b;
  b.agent_connection_info = [](const framework::AppHandle& app) { return agent_connection_info(app); };
  b.load_cloud_connection = [](const framework::AppHandle& app) { return load_cloud_connection(app); };
  // The token is passed on by non-const reference so save_cloud_connection can wipe it in place;
  // only its success value is replaced, by null.
  b.save_cloud_connection = [](const framework::AppHandle& app, const std::string& url,
                               std::string& token) -> JsonAnswer {
    auto saved = save_cloud_connection(app, url, token);
    if (!saved) return framework::err(saved.error());
    return framework::Json(nullptr);
  };
  b.clear_cloud_connection = [](const framework::AppHandle& app) -> JsonAnswer {
    auto cleared = clear_cloud_connection(app);
    if (!cleared) return framework::err(cleared.error());
    return framework::Json(nullptr);
  };
  unavailable(b.open_external_url, "open_external_url");
  // Assigned directly because the free function's parameters and JsonAnswer result already match
  // the member's signature.
  b.desktop_frontend_error = desktop_frontend_error;
  b.desktop_frontend_log = desktop_frontend_log;
  unavailable(b.desktop_notify, "desktop_notify");
  unavailable(b.desktop_notification_permission, "desktop_notification_permission");
  b.desktop_frontend_ready = desktop_frontend_ready;
  b.cancel_desktop_update = [](DesktopUpdateState& state) -> JsonAnswer { return cancel_desktop_update(state); };
  unavailable(b.desktop_save_text_file, "desktop_save_text_file");
  b.capture_agent_window = [](const framework::Window& window) { return agent_window::capture_agent_window(window); };
  unavailable(b.check_desktop_update, "check_desktop_update");
  unavailable(b.install_desktop_update, "install_desktop_update");
  // Assigned directly, like the frontend commands, since these remote functions already have the
  // member's exact signatures.
  b.xiaomi_remote_connect = remote::xiaomi_remote_connect;
  b.xiaomi_remote_disconnect = remote::xiaomi_remote_disconnect;
  b.xiaomi_remote_write = [](const framework::Window& window, const std::vector<std::uint8_t>& bytes) {
    return remote::xiaomi_remote_write(window, bytes);
  };
  return b;
}

}  // namespace shell
