#pragma once
// A GATT service and characteristic on BlueZ, and the bookkeeping of the notifications
// we asked a characteristic for: BlueZ reports our own stops back, late, as changes.
#include <memory>
#include <string>
#include <vector>

#include "xiaomi_remote/bluez/objects.hpp"
#include "xiaomi_remote/bluez/properties.hpp"
#include "xiaomi_remote/central.hpp"

namespace xiaomi_remote::bluez {

class BluezPeripheral;

class BluezCharacteristic final : public Characteristic {
 public:
  BluezCharacteristic(std::string path, glib::RefPtr<GDBusProxy> proxy)
      : path_(std::move(path)), proxy_(std::move(proxy)) {}
  std::string uuid() const override { return lower_uuid(string_of(cached(proxy_.get(), "UUID").get()).value_or("")); }
  CharacteristicProperties properties() const override { return flags_of(cached(proxy_.get(), "Flags").get()); }
  bool is_notifying() const override { return bool_of(cached(proxy_.get(), "Notifying").get()).value_or(false); }

  // Asks BlueZ to stop notifications; its change to off is then our own echo.
  void stop_notify(Objects& objects);

  const std::string path_;
  const glib::RefPtr<GDBusProxy> proxy_;
  bool notify_wanted = false;   // we asked for notifications and did not stop them
  bool notify_pending = false;  // their confirmation has not been reported yet
  int stops_unechoed = 0;       // our stops whose change to off has not come back yet
};

class BluezService final : public Service {
 public:
  BluezService(std::string path, std::string uuid) : path_(std::move(path)), uuid_(std::move(uuid)) {}
  std::string uuid() const override { return uuid_; }
  std::vector<std::shared_ptr<Characteristic>> characteristics() const override { return characteristics_; }

  const std::string path_;
  const std::string uuid_;
  std::vector<std::shared_ptr<Characteristic>> characteristics_;
};

// Stops every notification the peripheral's characteristics deliver for us.
void stop_notifications(Objects& objects, const BluezPeripheral& p);
// Forgets what we asked of them: the link is gone, and a new one starts afresh.
void forget_notifications(const BluezPeripheral& p);
// A characteristic's changes, reported to the delegate of `p` (its owner, when known).
void characteristic_changed(const std::shared_ptr<BluezCharacteristic>& ch, const std::shared_ptr<BluezPeripheral>& p,
                            const Changes& c);

}  // namespace xiaomi_remote::bluez
