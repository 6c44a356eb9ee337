/*
 * Converts the GVariant values BlueZ sends into plain C++ values. Each reader first checks the
 * exact D-Bus type, so a missing or differently typed value becomes nullopt (or a default) instead
 * of tripping GLib's own type checks. read_changes walks a PropertiesChanged dictionary and fills
 * Changes with only the keys the back end acts on.
 */
#include "xiaomi_remote/bluez/properties.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "glib/glib.hpp"

namespace xiaomi_remote::bluez {

namespace {
// A null variant counts as a type mismatch, so callers can pass an absent cached property straight
// in.
bool is(GVariant* value, const char* type) {
  return value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE(type));
}
}  // namespace

std::optional<std::string> string_of(GVariant* value) {
  if (!is(value, "s")) return std::nullopt;
  gsize size = 0;
  // Uses the returned length instead of relying on the terminator.
  const char* text = g_variant_get_string(value, &size);
  return std::string(text, size);
}

std::optional<bool> bool_of(GVariant* value) {
  if (!is(value, "b")) return std::nullopt;
  return g_variant_get_boolean(value) != FALSE;
}

std::optional<std::vector<std::string>> strings_of(GVariant* value) {
  if (!is(value, "as")) return std::nullopt;
  std::vector<std::string> out;
  const gsize n = g_variant_n_children(value);
  out.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    const char* text = nullptr;
    // "&s" borrows the child's string without copying it; emplace_back makes the copy.
    g_variant_get_child(value, i, "&s", &text);
    out.emplace_back(text);
  }
  return out;
}

std::optional<Bytes> bytes_of(GVariant* value) {
  if (!is(value, "ay")) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
  // An empty array may come back as a null pointer, so it yields an empty Bytes instead of a range
  // built from null.
  if (size == 0 || data == nullptr) return Bytes{};
  return Bytes(data, data + size);
}

CharacteristicProperties flags_of(GVariant* value) {
  CharacteristicProperties props;
  // A missing or mistyped Flags value gives all-false properties; unknown flags are ignored.
  for (const auto& flag : strings_of(value).value_or(std::vector<std::string>{})) {
    if (flag == "write") props.write = true;
    if (flag == "write-without-response") props.write_without_response = true;
    if (flag == "notify") props.notify = true;
  }
  return props;
}

std::string lower_uuid(std::string uuid) {
  // Goes through unsigned char because tolower is undefined for negative char values.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return uuid;
}

Changes read_changes(GVariant* changed) {
  Changes out;
  if (!is(changed, "a{sv}")) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, changed);
  const char* key = nullptr;
  GVariant* raw = nullptr;
  // Each value arrives with its own reference, which adopt releases at the end of the iteration;
  // the key is borrowed from the dictionary.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
    auto value = glib::adopt(raw);
    const std::string_view k(key);
    if (k == "Powered")
      out.powered = bool_of(value.get());
    else if (k == "Connected")
      out.connected = bool_of(value.get());
    else if (k == "ServicesResolved")
      out.services_resolved = bool_of(value.get());
    else if (k == "Notifying")
      out.notifying = bool_of(value.get());
    else if (k == "Value")
      out.value = bytes_of(value.get());
    else if (k == "Name") {
      out.name = string_of(value.get());
    } else if (k == "RSSI" || k == "ManufacturerData" || k == "ServiceData" || k == "AdvertisingData") {
      // None of these values is kept; any one of them only marks that an advertisement arrived.
      out.advertised = true;
    }
  }
  return out;
}

}  // namespace xiaomi_remote::bluez
