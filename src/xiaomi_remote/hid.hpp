#pragma once
// What the key takeover needs of the system's HID layer: keyboard services with readable
// and writable properties, the permission to listen to input, and a manager that opens
// the remote's devices and reports their key values on the main loop. Property values
// are property-list shaped: numbers, text, arrays and objects, held as JSON.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace xiaomi_remote {

using PropertyValue = nlohmann::json;

class HidServiceClient {
 public:
  virtual ~HidServiceClient() = default;
  // Empty when the service has no such property.
  virtual std::optional<PropertyValue> copy_property(std::string_view key) const = 0;
  virtual bool set_property(std::string_view key, const PropertyValue& value) = 0;
};

class HidEventSystemClient {
 public:
  virtual ~HidEventSystemClient() = default;
  // Empty when the system answers nothing.
  virtual std::optional<std::vector<std::shared_ptr<HidServiceClient>>> copy_services() = 0;
};

struct HidValue {
  std::uint32_t usage_page = 0;
  std::uint32_t usage = 0;
  std::int64_t integer_value = 0;
};

// `success` is false when the value came with an error.
using HidInputValueCallback = std::function<void(bool success, const HidValue& value)>;

class HidManager {
 public:
  virtual ~HidManager() = default;
  virtual void set_device_matching(const PropertyValue& matching) = 0;
  // An empty function unregisters.
  virtual void register_input_value_callback(HidInputValueCallback callback) = 0;
  virtual void schedule_with_main_loop() = 0;
  virtual void unschedule_from_main_loop() = 0;
  virtual bool open() = 0;
  virtual void close() = 0;
};

class HidSystem {
 public:
  virtual ~HidSystem() = default;
  // Empty when the system gives none.
  virtual std::unique_ptr<HidEventSystemClient> create_event_system_client() = 0;
  virtual std::unique_ptr<HidManager> create_manager() = 0;
  virtual bool check_listen_access() = 0;
  virtual void request_listen_access() = 0;
};

// The application's per-user key-value store.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // Empty when the key is unset or does not hold an array.
  virtual std::optional<PropertyValue> array_for_key(std::string_view key) = 0;
  virtual void set_object(std::string_view key, const PropertyValue& value) = 0;
};

}  // namespace xiaomi_remote
