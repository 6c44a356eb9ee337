#pragma once
// The arguments of the desktop commands and their decoding: for the registrations, their
// tests and the fuzz target.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "framework/json.hpp"

namespace shell {

struct OpenExternalUrlArgs {
  std::string url;
};
struct NotifyArgs {
  std::string title;
  std::optional<std::string> body;
};
struct NotificationPermissionArgs {
  bool request = false;
};
struct SaveTextFileArgs {
  std::string default_name;
  std::string contents;
};

base::Result<OpenExternalUrlArgs> decode_open_external_url(const framework::Json& args);
base::Result<NotifyArgs> decode_desktop_notify(const framework::Json& args);
base::Result<NotificationPermissionArgs> decode_desktop_notification_permission(const framework::Json& args);
base::Result<SaveTextFileArgs> decode_desktop_save_text_file(const framework::Json& args);

}  // namespace shell
