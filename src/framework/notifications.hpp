#pragma once
// Desktop notifications: the one operation the shell needs of the system's notification
// service. Implemented by the GTK backend (the freedesktop service) and by a recording fake.
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace framework {

struct Notification {
  std::string title;
  std::optional<std::string> body;  // absent: nothing below the title
};

// Success once the service has taken the notification, or the error's text.
using NotificationCompletion = std::function<void(base::Result<void>)>;

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Shows the notification for this application with the service's defaults for
  // everything not given, without waiting for the service. Any thread.
  //
  // The completion is called once, on any thread: on the caller's before show() returns
  // when the notification is refused at once, otherwise on whichever thread hears the
  // service's answer (the main thread in the GTK backend). A completion let go of
  // without being called (the plugin went away first, as at exit) means the service
  // never answered.
  virtual void show(const Notification& notification, NotificationCompletion completion) = 0;
};

}  // namespace framework
