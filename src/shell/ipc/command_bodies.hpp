#pragma once
// The bodies of the 18 page commands, one typed member per command. The dispatcher
// takes each command's arguments (from the page's JSON object, or from the framework
// for `app`, `window`, `state` and `installGate`) and calls the member with them.
//
// Sync members run on the main thread. The members of desktop_save_text_file,
// capture_agent_window, check_desktop_update and install_desktop_update run on a
// worker of the asynchronous runtime and may block there.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"
#include "shell/app/states.hpp"

namespace shell {

// A page error report: three strings, in this order.
struct FrontendError {
  std::string kind;
  std::string message;
  std::string detail;
};

// An answer that is JSON null, a text, or an object written in sorted key order.
using JsonAnswer = framework::Result<framework::Json>;
// An answer that is a typed record keeping its declared member order.
using RecordAnswer = framework::Result<framework::OrderedJson>;

struct CommandBodies {
  using App = framework::AppHandle;
  using Window = framework::Window;
  using Text = std::string;
  using OptionalText = std::optional<std::string>;

  std::function<JsonAnswer(const App& app)> agent_connection_info;
  std::function<JsonAnswer(const App& app)> load_cloud_connection;
  // The token is taken by reference so the body can wipe the decoded secret in place.
  std::function<JsonAnswer(const App& app, const Text& url, Text& token)> save_cloud_connection;
  std::function<JsonAnswer(const App& app)> clear_cloud_connection;
  std::function<JsonAnswer(const App& app, const Text& url)> open_external_url;
  std::function<JsonAnswer(const App& app, const FrontendError& error)> desktop_frontend_error;
  std::function<RecordAnswer(const App& app, std::optional<std::uint64_t> max_bytes)> desktop_frontend_log;
  std::function<JsonAnswer(const App& app, const Text& title, const OptionalText& body)> desktop_notify;
  std::function<JsonAnswer(const App& app, bool request)> desktop_notification_permission;
  std::function<JsonAnswer(DesktopUpdateState& state, const OptionalText& build)> desktop_frontend_ready;
  std::function<JsonAnswer(DesktopUpdateState& state)> cancel_desktop_update;

  // Asynchronous: called on a runtime worker; the answer is sent when they return.
  std::function<JsonAnswer(const App& app, const Text& default_name, const Text& contents)> desktop_save_text_file;
  std::function<JsonAnswer(const Window& window)> capture_agent_window;
  std::function<RecordAnswer(const App& app)> check_desktop_update;
  // Success means the application is restarting: the call is then left unanswered.
  std::function<framework::Result<void>(const App& app, const Text& expected_version, DesktopUpdateState& state,
                                        DesktopInstallGate& install_gate)>
      install_desktop_update;

  std::function<JsonAnswer(const framework::AppHandle& app, const Window& window)> xiaomi_remote_connect;
  std::function<JsonAnswer(const Window& window)> xiaomi_remote_disconnect;
  std::function<JsonAnswer(const Window& window, const std::vector<std::uint8_t>& bytes)> xiaomi_remote_write;
};

// The shell's bodies. A command whose body has not landed yet rejects with
// "<command> is not available yet".
CommandBodies default_command_bodies();

// The rejection text of a command that has no body yet.
std::string not_available_error(std::string_view command);

}  // namespace shell
