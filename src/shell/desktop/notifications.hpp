#pragma once
// The page's desktop notifications, shown through the notifications plugin.
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/json.hpp"

namespace shell {

// Shows title and optional body as they are, and answers once the notification service
// has: null, or the plugin's error text.
void desktop_notify(const framework::AppHandle& app, const std::string& title, const std::optional<std::string>& body,
                    const framework::Responder& responder);

// Always "granted": the shell shows notifications without asking the system first.
base::Result<framework::Json> desktop_notification_permission(const framework::AppHandle& app, bool request);

}  // namespace shell
