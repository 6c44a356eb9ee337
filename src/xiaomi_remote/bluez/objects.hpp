#pragma once
// What the BlueZ back end's files share: BlueZ's names, reads of a D-Bus reply, and what
// a peripheral asks of the central that made it.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "glib/glib.hpp"

namespace xiaomi_remote::bluez {

inline constexpr const char* kBus = "org.bluez";
inline constexpr const char* kAdapter = "org.bluez.Adapter1";
inline constexpr const char* kDevice = "org.bluez.Device1";
inline constexpr const char* kGattService = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";

inline glib::RefPtr<GVariant> cached(GDBusProxy* proxy, const char* name) {
  return glib::adopt(g_dbus_proxy_get_cached_property(proxy, name));
}

inline bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

inline bool is_remote_error(const GError* error, const char* name) {
  glib::UniquePtr<char> remote(g_dbus_error_get_remote_error(error));
  return remote && std::string_view(remote.get()) == name;
}

class BluezService;
class BluezCharacteristic;

// The central as its peripherals see it: its calls and main-loop turns end with it, and
// it keeps one object per BlueZ path.
class Objects {
 public:
  // Calls a method of a BlueZ object; the reply reaches `done` unless the central has
  // gone meanwhile.
  virtual void call(GDBusProxy* proxy, const char* method, GVariant* args,
                    std::function<void(GVariant*, const GError*)> done) = 0;
  // Runs on the main loop's next turn, unless the central has gone meanwhile.
  virtual void later(std::function<void()> work) = 0;
  // The objects with the interface `name`, by path; only those under `under` if given.
  virtual std::map<std::string, glib::RefPtr<GDBusProxy>> interfaces(const char* name,
                                                                     const std::string& under = {}) const = 0;
  virtual std::shared_ptr<BluezService> service(const std::string& path, std::string uuid) = 0;
  virtual std::shared_ptr<BluezCharacteristic> characteristic(const std::string& path,
                                                              const glib::RefPtr<GDBusProxy>& proxy) = 0;

 protected:
  ~Objects() = default;
};

}  // namespace xiaomi_remote::bluez
