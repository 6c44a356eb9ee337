#pragma once
// The dispatcher of the shell's 18 page commands. It takes each argument (from the
// page's JSON object by its camelCase key, or from the framework for `app`, `window`,
// `state` and `installGate`) in the order of the body's parameters, stops at the first
// one that is missing or of the wrong kind, and answers with the body's result.
//
// The decode_* functions are the pure JSON half of that work, so that they can be
// exercised without an application.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"
#include "shell/ipc/command_bodies.hpp"

namespace shell {

inline constexpr std::array<std::string_view, 18> kPageCommands = {
    "agent_connection_info",
    "load_cloud_connection",
    "save_cloud_connection",
    "clear_cloud_connection",
    "open_external_url",
    "desktop_frontend_error",
    "desktop_frontend_log",
    "desktop_notify",
    "desktop_notification_permission",
    "desktop_frontend_ready",
    "cancel_desktop_update",
    "desktop_save_text_file",
    "capture_agent_window",
    "check_desktop_update",
    "install_desktop_update",
    "xiaomi_remote_connect",
    "xiaomi_remote_disconnect",
    "xiaomi_remote_write",
};

// Exact, case-sensitive membership in the table.
bool is_page_command(std::string_view name);

// The framework's way of naming a bad argument:
// "invalid args `<key>` for command `<command>`: <reason>".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The payload as the argument object: an empty payload is {}; anything that is not one
// well-formed JSON object (duplicate members and excessive depth included), or is larger
// than the IPC limit, is refused.
framework::Result<framework::Json> parse_arguments(std::string_view command, std::string_view payload);

struct SaveCloudConnectionArgs {
  std::string url;
  std::string token;
};
struct OpenExternalUrlArgs {
  std::string url;
};
struct FrontendErrorArgs {
  FrontendError error;
};
struct FrontendLogArgs {
  std::optional<std::uint64_t> max_bytes;
};
struct NotifyArgs {
  std::string title;
  std::optional<std::string> body;
};
struct NotificationPermissionArgs {
  bool request = false;
};
struct FrontendReadyArgs {
  std::optional<std::string> build;
};
struct SaveTextFileArgs {
  std::string default_name;
  std::string contents;
};
struct InstallUpdateArgs {
  std::string expected_version;
};
struct RemoteWriteArgs {
  std::vector<std::uint8_t> bytes;
};

// Each takes the argument object (see parse_arguments). Keys the command does not know
// are ignored. A `maxBytes` written as a fraction (1.5) or with a fraction part or
// exponent (1.0, 1e3) is refused: only JSON integers are counts.
framework::Result<SaveCloudConnectionArgs> decode_save_cloud_connection(const framework::Json& args);
framework::Result<OpenExternalUrlArgs> decode_open_external_url(const framework::Json& args);
framework::Result<FrontendErrorArgs> decode_desktop_frontend_error(const framework::Json& args);
framework::Result<FrontendLogArgs> decode_desktop_frontend_log(const framework::Json& args);
framework::Result<NotifyArgs> decode_desktop_notify(const framework::Json& args);
framework::Result<NotificationPermissionArgs> decode_desktop_notification_permission(const framework::Json& args);
framework::Result<FrontendReadyArgs> decode_desktop_frontend_ready(const framework::Json& args);
framework::Result<SaveTextFileArgs> decode_desktop_save_text_file(const framework::Json& args);
framework::Result<InstallUpdateArgs> decode_install_desktop_update(const framework::Json& args);
framework::Result<RemoteWriteArgs> decode_xiaomi_remote_write(const framework::Json& args);

// The application's invoke handler, with the shell's own bodies.
bool invoke_handler(const framework::AppHandle& app, const framework::Invocation& invocation,
                    framework::Responder responder);

// The same with given bodies. Returns false, leaving the call to the framework, for a
// name outside the table; true otherwise, whatever the outcome. Asynchronous commands
// take a copy of their body into the task.
bool invoke_handler(const CommandBodies& bodies, const framework::AppHandle& app,
                    const framework::Invocation& invocation, framework::Responder responder);

}  // namespace shell
