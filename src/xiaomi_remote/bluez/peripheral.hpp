#pragma once
// A BlueZ device as the bridge's peripheral: its link state as we report it, and the
// discovery of its services and characteristics, notifications and writes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xiaomi_remote/bluez/objects.hpp"
#include "xiaomi_remote/bluez/properties.hpp"
#include "xiaomi_remote/central.hpp"

namespace xiaomi_remote::bluez {

class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(Objects& central, std::string path, glib::RefPtr<GDBusProxy> proxy)
      : central_(central), path_(std::move(path)), proxy_(std::move(proxy)) {}

  std::optional<std::string> name() const override { return string_of(cached(proxy_.get(), "Name").get()); }
  PeripheralState state() const override {
    if (linked) return PeripheralState::Connected;
    if (connecting) return PeripheralState::Connecting;
    if (cancelling) return PeripheralState::Disconnecting;
    return PeripheralState::Disconnected;
  }
  void set_delegate(PeripheralDelegate* d) override { delegate = d; }
  void discover_services(const std::vector<std::string>& uuids) override;
  std::vector<std::shared_ptr<Service>> services() const override { return services_; }
  void discover_characteristics(const std::vector<std::string>& uuids,
                                const std::shared_ptr<Service>& service) override;
  void set_notify(bool enabled, const std::shared_ptr<Characteristic>& characteristic) override;
  void write_with_response(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic) override;

  bool system_connected() const { return bool_of(cached(proxy_.get(), "Connected").get()).value_or(false); }
  bool services_resolved() const { return bool_of(cached(proxy_.get(), "ServicesResolved").get()).value_or(false); }
  void deliver_services();

  Objects& central_;
  const std::string path_;
  const glib::RefPtr<GDBusProxy> proxy_;
  PeripheralDelegate* delegate = nullptr;
  bool connecting = false;                                  // asked to connect, not reported yet
  bool linked = false;                                      // connected for us, reported
  bool cancelling = false;                                  // asked to cancel, not reported yet
  bool we_linked = false;                                   // our Connect made the system's link
  std::optional<std::vector<std::string>> wanted_services;  // waiting for ServicesResolved
  std::vector<std::shared_ptr<Service>> services_;
};

}  // namespace xiaomi_remote::bluez
