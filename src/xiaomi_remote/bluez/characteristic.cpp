#include "xiaomi_remote/bluez/characteristic.hpp"

#include "xiaomi_remote/bluez/peripheral.hpp"

namespace xiaomi_remote::bluez {

void BluezCharacteristic::stop_notify(Objects& objects) {
  notify_wanted = notify_pending = false;
  ++stops_unechoed;
  objects.call(proxy_.get(), "StopNotify", nullptr, [](GVariant*, const GError*) {});
}

void stop_notifications(Objects& objects, const BluezPeripheral& p) {
  for (const auto& s : p.services_) {
    for (const auto& c : static_cast<BluezService&>(*s).characteristics_) {
      auto& ch = static_cast<BluezCharacteristic&>(*c);
      if (ch.notify_wanted) ch.stop_notify(objects);
    }
  }
}

void forget_notifications(const BluezPeripheral& p) {
  for (const auto& s : p.services_) {
    for (const auto& c : static_cast<BluezService&>(*s).characteristics_) {
      auto& ch = static_cast<BluezCharacteristic&>(*c);
      ch.notify_wanted = ch.notify_pending = false;
    }
  }
}

void characteristic_changed(const std::shared_ptr<BluezCharacteristic>& ch, const std::shared_ptr<BluezPeripheral>& p,
                            const Changes& c) {
  if (c.notifying == false && ch->stops_unechoed > 0) {
    --ch->stops_unechoed;  // the echo of our own stop, whenever it comes
    return;
  }
  if (!p || !p->linked || p->delegate == nullptr) return;
  // While a request is pending only its confirmation counts: a change to off then is
  // the late echo of an earlier stop, not an answer.
  if (c.notifying && ch->notify_wanted && (ch->notify_pending ? *c.notifying : !*c.notifying)) {
    ch->notify_pending = false;
    if (!*c.notifying) ch->notify_wanted = false;
    p->delegate->peripheralDidUpdateNotificationStateForCharacteristic(p, ch, false);
  }
  if (c.value && p->delegate) p->delegate->peripheralDidUpdateValueForCharacteristic(p, ch, c.value, false);
}

}  // namespace xiaomi_remote::bluez
