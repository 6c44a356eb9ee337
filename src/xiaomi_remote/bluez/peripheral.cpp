/*
 * Implements the peripheral's GATT operations on the central's Objects interface. Discovery reads
 * BlueZ's object tree under the device path, while notification switches and writes go out as
 * asynchronous D-Bus calls. Every deferred step or reply captures shared_from_this() and checks
 * `linked` before reporting, so work that outlives the link reports nothing. Service discovery
 * waits for ServicesResolved: discover_services parks the request in wanted_services, and
 * deliver_services consumes it. Notification state is shared with characteristic_changed through
 * notify_wanted, notify_pending and stops_unechoed.
 */
#include "xiaomi_remote/bluez/peripheral.hpp"

#include "xiaomi_remote/bluez/characteristic.hpp"

namespace xiaomi_remote::bluez {

// If services are not resolved yet, the request stays parked in wanted_services for a later
// deliver_services call; a second call before then replaces the first list.
void BluezPeripheral::discover_services(const std::vector<std::string>& uuids) {
  wanted_services = uuids;
  if (services_resolved()) {
    // Deferred to the next main-loop turn so the delegate never hears back inside its own call;
    // the check drops the request if the link ended or the request was already delivered.
    central_.later([self = shared_from_this()] {
      if (self->linked && self->wanted_services) self->deliver_services();
    });
  }
}

void BluezPeripheral::deliver_services() {
  // Consumes the parked request, so wanted_services must hold a value here; an empty list asks for
  // every service, and UUIDs match after both sides are lowered.
  auto wanted = std::move(*wanted_services);
  wanted_services.reset();
  services_.clear();
  for (const auto& [path, proxy] : central_.interfaces(kGattService, path_)) {
    const auto uuid = lower_uuid(string_of(cached(proxy.get(), "UUID").get()).value_or(""));
    bool asked = wanted.empty();
    for (const auto& w : wanted) asked = asked || lower_uuid(w) == uuid;
    if (asked) services_.push_back(central_.service(path, uuid));
  }
  if (delegate != nullptr) delegate->peripheralDidDiscoverServices(shared_from_this(), false);
}

void BluezPeripheral::discover_characteristics(const std::vector<std::string>& uuids,
                                               const std::shared_ptr<Service>& base) {
  auto s = std::static_pointer_cast<BluezService>(base);
  // The uuid list is copied into the lambda because the caller's vector may be gone by the next
  // turn; characteristics_ is rebuilt from scratch each time.
  central_.later([self = shared_from_this(), s, uuids] {
    if (!self->linked) return;
    s->characteristics_.clear();
    for (const auto& [path, proxy] : self->central_.interfaces(kGattCharacteristic, s->path_)) {
      const auto uuid = lower_uuid(string_of(cached(proxy.get(), "UUID").get()).value_or(""));
      bool asked = uuids.empty();
      for (const auto& w : uuids) asked = asked || lower_uuid(w) == uuid;
      if (asked) s->characteristics_.push_back(self->central_.characteristic(path, proxy));
    }
    if (self->delegate != nullptr) self->delegate->peripheralDidDiscoverCharacteristicsForService(self, s, false);
  });
}

void BluezPeripheral::set_notify(bool enabled, const std::shared_ptr<Characteristic>& base) {
  auto ch = std::static_pointer_cast<BluezCharacteristic>(base);
  if (!enabled) {
    ch->stop_notify(central_);
    return;
  }
  // Both flags are set before the call so that a Notifying change arriving before the reply
  // already counts as the confirmation in characteristic_changed.
  ch->notify_wanted = ch->notify_pending = true;
  central_.call(ch->proxy_.get(), "StartNotify", nullptr,
                [self = shared_from_this(), ch](GVariant*, const GError* error) {
                  // Nothing is left to do if characteristic_changed already reported the
                  // confirmation (it clears notify_pending) or if a stop cleared it meanwhile.
                  if (!ch->notify_pending || !self->linked) return;
                  // The cache may still show notifications a stop of ours is about to end.
                  if (!error && (!ch->is_notifying() || ch->stops_unechoed > 0)) return;  // the change confirms it
                  // Reached on an error, or when the cache already shows notifications on with no
                  // stop outstanding, so no change signal is expected; an error also drops the
                  // request.
                  ch->notify_pending = false;
                  if (error) ch->notify_wanted = false;
                  if (self->delegate != nullptr) {
                    self->delegate->peripheralDidUpdateNotificationStateForCharacteristic(self, ch, error != nullptr);
                  }
                });
}

void BluezPeripheral::write_with_response(const Bytes& value, const std::shared_ptr<Characteristic>& base) {
  auto ch = std::static_pointer_cast<BluezCharacteristic>(base);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("request"));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
  // The arguments are the byte array and an options dictionary asking for type "request";
  // g_variant_new takes the floating byte variant and ends the builder. The reply reports only
  // whether an error occurred, and it is dropped once the link is gone.
  central_.call(ch->proxy_.get(), "WriteValue", g_variant_new("(@aya{sv})", bytes, &options),
                [self = shared_from_this(), ch](GVariant*, const GError* error) {
                  if (!self->linked || self->delegate == nullptr) return;
                  self->delegate->peripheralDidWriteValueForCharacteristic(self, ch, error != nullptr);
                });
}

}  // namespace xiaomi_remote::bluez
