#pragma once
// Opens a URL with the system's default handler for its scheme (a browser, a mail
// client). Implemented by the GTK backend and by a recording fake.
#include <string_view>

#include "base/result.hpp"

namespace framework {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the text over unchanged and returns once the handler has been started, without
  // waiting for it. Fails with the system's error text when no handler could be started.
  virtual base::Result<void> open_url(std::string_view url) = 0;
};

}  // namespace framework
