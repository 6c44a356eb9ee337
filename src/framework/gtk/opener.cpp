// Opens URLs with the default handler that GIO finds for their scheme.
#include <gio/gio.h>

#include "framework/gtk/gtk_internal.hpp"
#include "glib/glib.hpp"

namespace framework::gtk {

namespace {

class GtkUrlOpener final : public UrlOpener {
 public:
  base::Result<void> open_url(std::string_view url) override {
    // The system's calls take C strings: a NUL would silently cut the URL short and
    // open something other than what was asked for.
    if (url.find('\0') != std::string_view::npos) return base::err("the URL contains a NUL character");
    const std::string text(url);
    glib::UniquePtr<GError> error;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, glib::out(error)) == FALSE) {
      return base::err(error && error->message != nullptr ? error->message : "no handler for the URL");
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<UrlOpener> make_url_opener() { return std::make_unique<GtkUrlOpener>(); }

}  // namespace framework::gtk
