#include "shell/desktop/notifications.hpp"

#include "framework/notifications.hpp"

namespace shell {

framework::Result<framework::Json> desktop_notify(const framework::AppHandle& app, const std::string& title,
                                                  const std::optional<std::string>& body) {
  auto* notifications = app.notifications();
  if (notifications == nullptr) return framework::err("the notification plugin is not registered");
  auto shown = notifications->show(framework::Notification{title, body});
  if (!shown) return framework::err(shown.error());
  return framework::Json(nullptr);
}

framework::Result<framework::Json> desktop_notification_permission(const framework::AppHandle& app, bool) {
  if (app.notifications() == nullptr) return framework::err("the notification plugin is not registered");
  return framework::Json("granted");
}

}  // namespace shell
