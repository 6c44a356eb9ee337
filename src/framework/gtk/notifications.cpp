// Desktop notifications through the freedesktop notification service (libnotify).
#include <libnotify/notify.h>

#include <mutex>

#include "framework/gtk/gtk_internal.hpp"
#include "glib/glib.hpp"

namespace framework::gtk {

namespace {

class GtkNotifications final : public Notifications {
 public:
  explicit GtkNotifications(std::string application_name) : application_name_(std::move(application_name)) {}

  Result<void> show(const Notification& notification) override {
    std::lock_guard lock(mutex_);
    // The library connects to the service lazily, so a service that appears later is
    // still found; initialising it once per process is enough.
    if (notify_is_initted() == FALSE && notify_init(application_name_.c_str()) == FALSE) {
      return err("the notification library could not be initialised");
    }
    glib::RefPtr<NotifyNotification> n = glib::adopt(notify_notification_new(
        notification.title.c_str(), notification.body ? notification.body->c_str() : nullptr, nullptr));
    glib::UniquePtr<GError> error;
    if (notify_notification_show(n.get(), glib::out(error)) == FALSE) {
      return err(error && error->message != nullptr ? error->message : "notification failed");
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::string application_name_;
};

}  // namespace

std::unique_ptr<Notifications> make_notifications(std::string application_name) {
  return std::make_unique<GtkNotifications>(std::move(application_name));
}

}  // namespace framework::gtk
