#pragma once
// Desktop notifications: the one operation the shell needs of the system's notification
// service. Implemented by the GTK backend (the freedesktop service) and by a recording fake.
#include <optional>
#include <string>

#include "base/result.hpp"

namespace framework {

struct Notification {
  std::string title;
  std::optional<std::string> body;  // absent: nothing below the title
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Shows the notification for this application with the service's defaults for
  // everything not given. Fails with the service's error text. Any thread.
  virtual Result<void> show(const Notification& notification) = 0;
};

}  // namespace framework
