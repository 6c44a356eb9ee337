#pragma once
// Typed reads of what BlueZ sends: every value is checked for its D-Bus type, and a
// value of another type counts as absent.
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "xiaomi_remote/central.hpp"

namespace xiaomi_remote::bluez {

std::optional<std::string> string_of(GVariant* value);
std::optional<bool> bool_of(GVariant* value);
std::optional<std::vector<std::string>> strings_of(GVariant* value);
std::optional<Bytes> bytes_of(GVariant* value);
// GATT characteristic flags: "write" is a write with a response.
CharacteristicProperties flags_of(GVariant* value);
// UUIDs compare in lower case, as the bridge keeps them.
std::string lower_uuid(std::string uuid);

// The members of a PropertiesChanged dictionary (a{sv}) the back end acts on.
struct Changes {
  std::optional<bool> powered;
  std::optional<bool> connected;
  std::optional<bool> services_resolved;
  std::optional<std::string> name;
  bool advertised = false;  // an advertisement was received: RSSI or advertising data
  std::optional<bool> notifying;
  std::optional<Bytes> value;
};
Changes read_changes(GVariant* changed);

}  // namespace xiaomi_remote::bluez
