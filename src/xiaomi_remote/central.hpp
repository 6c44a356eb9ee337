#pragma once
// What the bridge needs of a Bluetooth Low Energy central: a manager that reports its
// state, finds and connects peripherals, and peripherals that discover their GATT
// services, switch notifications on and take writes with a response. Every call and
// every callback happens on the main thread. Objects are compared by identity: a back
// end hands out one object per remote object for as long as it lives.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace xiaomi_remote {

using base::Bytes;

enum class ManagerState { Unknown, Resetting, Unsupported, Unauthorized, PoweredOff, PoweredOn };
enum class PeripheralState { Disconnected, Connecting, Connected, Disconnecting };

struct CharacteristicProperties {
  bool write = false;                   // write with response
  bool write_without_response = false;  // does not count as write
  bool notify = false;
};

// UUIDs travel as lower-case text in the canonical 8-4-4-4-12 form.
class Characteristic {
 public:
  virtual ~Characteristic() = default;
  virtual std::string uuid() const = 0;
  virtual CharacteristicProperties properties() const = 0;
  virtual bool is_notifying() const = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string uuid() const = 0;
  virtual std::vector<std::shared_ptr<Characteristic>> characteristics() const = 0;
};

class Peripheral;

class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& peripheral, bool error) = 0;
  virtual void peripheralDidDiscoverCharacteristicsForService(const std::shared_ptr<Peripheral>& peripheral,
                                                              const std::shared_ptr<Service>& service, bool error) = 0;
  virtual void peripheralDidUpdateNotificationStateForCharacteristic(
      const std::shared_ptr<Peripheral>& peripheral, const std::shared_ptr<Characteristic>& characteristic,
      bool error) = 0;
  // `value` is empty when the notification carried none.
  virtual void peripheralDidUpdateValueForCharacteristic(const std::shared_ptr<Peripheral>& peripheral,
                                                         const std::shared_ptr<Characteristic>& characteristic,
                                                         const std::optional<Bytes>& value, bool error) = 0;
  virtual void peripheralDidWriteValueForCharacteristic(const std::shared_ptr<Peripheral>& peripheral,
                                                        const std::shared_ptr<Characteristic>& characteristic,
                                                        bool error) = 0;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::optional<std::string> name() const = 0;
  virtual PeripheralState state() const = 0;
  // The delegate is not owned; nullptr detaches it.
  virtual void set_delegate(PeripheralDelegate* delegate) = 0;
  virtual void discover_services(const std::vector<std::string>& uuids) = 0;
  // The services found by the last discovery.
  virtual std::vector<std::shared_ptr<Service>> services() const = 0;
  virtual void discover_characteristics(const std::vector<std::string>& uuids,
                                        const std::shared_ptr<Service>& service) = 0;
  virtual void set_notify(bool enabled, const std::shared_ptr<Characteristic>& characteristic) = 0;
  virtual void write_with_response(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic) = 0;
};

class Central;

class CentralDelegate {
 public:
  virtual ~CentralDelegate() = default;
  virtual void centralManagerDidUpdateState(Central& central) = 0;
  // `local_name` is the advertised local name, when the advertisement carries one as text.
  virtual void centralManagerDidDiscoverPeripheral(Central& central, const std::shared_ptr<Peripheral>& peripheral,
                                                   const std::optional<std::string>& local_name) = 0;
  virtual void centralManagerDidConnectPeripheral(Central& central, const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void centralManagerDidFailToConnectPeripheral(Central& central,
                                                        const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void centralManagerDidDisconnectPeripheral(Central& central,
                                                     const std::shared_ptr<Peripheral>& peripheral) = 0;
};

class Central {
 public:
  virtual ~Central() = default;
  virtual ManagerState state() const = 0;
  // Peripherals the system already has connected that offer one of these services.
  virtual std::vector<std::shared_ptr<Peripheral>> retrieve_connected_peripherals(
      const std::vector<std::string>& service_uuids) = 0;
  // Every service, each peripheral reported once.
  virtual void scan_for_peripherals() = 0;
  virtual void stop_scan() = 0;
  virtual void connect(const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void cancel_connection(const std::shared_ptr<Peripheral>& peripheral) = 0;
};

}  // namespace xiaomi_remote
