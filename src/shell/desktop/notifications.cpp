#include "shell/desktop/notifications.hpp"

#include "framework/notifications.hpp"

namespace shell {

void desktop_notify(const framework::AppHandle& app, const std::string& title, const std::optional<std::string>& body,
                    const framework::Responder& responder) {
  auto* notifications = app.notifications();
  if (notifications == nullptr) return responder.reject("the notification plugin is not registered");
  // A completion the plugin lets go of unanswered (it went away at exit) drops the last
  // copy of the responder, which then rejects the call.
  notifications->show(framework::Notification{title, body}, [responder](const base::Result<void>& shown) {
    if (!shown) return responder.reject(shown.error());
    responder.resolve(framework::Json(nullptr));
  });
}

base::Result<framework::Json> desktop_notification_permission(const framework::AppHandle& app, bool) {
  if (app.notifications() == nullptr) return base::err("the notification plugin is not registered");
  return framework::Json("granted");
}

}  // namespace shell
