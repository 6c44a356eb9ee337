// Restart: the new process must find the single-instance name free, or it would
// take itself for a second launch, hand its arguments to nobody and end.
#include <gio/gio.h>

#include "framework/backend/core.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/process.hpp"
#include "glib/ref_ptr.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

namespace {

// The application object has gone with the loop, and its own release of the name is
// an asynchronous message that exec could overtake. A synchronous release on the same
// connection comes back only after the bus has handled both.
void release_bus_name(const std::string& name) {
  if (g_application_id_is_valid(name.c_str()) == FALSE) return;
  glib::UniquePtr<GError> error;
  auto bus = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
  if (!bus) return;  // without a session bus there was no name to hold
  glib::UniquePtr<GVariant> reply(
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReleaseName", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
  if (!reply && error) std::fprintf(stderr, "restart: the single-instance name stays held: %s\n", error->message);
}

}  // namespace

base::Result<void> GtkBackend::restart(const std::filesystem::path& executable, const std::vector<std::string>& argv) {
  if (core_ != nullptr) release_bus_name(core_->context.config.identifier);
  return replace_process(executable, argv);
}

}  // namespace framework::gtk
