// Key takeover: while the remote is connected and "main" has focus, the remote's keys
// are remapped to F21 on its keyboard service so the desktop ignores them, and their
// own usages are read from the device and handed to the page.
#include <algorithm>
#include <cstdint>
#include <string>

#include "xiaomi_remote/remote_bridge.hpp"

namespace xiaomi_remote {

namespace {
// Usage page 7 in the high 32 bits; adding a usage gives the page-plus-usage value the mapping
// entries hold, e.g. "up" 0x52 becomes (7 << 32) + 0x52.
constexpr std::uint64_t kPage7 = std::uint64_t{7} << 32;

// True only when the service holds exactly the mapping this bridge installs, so restore and
// rollback touch only what the bridge wrote and leave another program's mapping alone.
bool is_own_mapping(const std::optional<PropertyValue>& value) {
  return value && value->is_array() && *value == RemoteBridge::remoteKeyMapping();
}

// A missing or non-numeric property counts as a mismatch, not an error.
bool has_int(const HidServiceClient& service, std::string_view key, std::int64_t wanted) {
  const auto v = service.copy_property(key);
  if (!v || !v->is_number()) return false;
  return v->get<std::int64_t>() == wanted;
}
}  // namespace

const std::map<std::uint32_t, std::string>& keyNames() {
  static const std::map<std::uint32_t, std::string> names = {
      {0x52, "up"},         {0x51, "down"},  {0x50, "left"},  {0x4F, "right"}, {0x28, "ok"},
      {0xF1, "back"},       {0x4A, "home"},  {0x65, "menu"},  {0x35, "tv"},    {0x80, "volumeUp"},
      {0x81, "volumeDown"}, {0x3E, "voice"}, {0x66, "power"},
  };
  return names;
}

// Built once, one entry per named key except back, each sending the key's page-7 usage to F21;
// e.g. "ok" 0x28 maps (7 << 32) + 0x28 to (7 << 32) + 0x70. The fixed build order is what lets
// is_own_mapping compare the whole array for equality.
const PropertyValue& RemoteBridge::remoteKeyMapping() {
  static const PropertyValue mapping = [] {
    PropertyValue entries = PropertyValue::array();
    for (const auto& [usage, name] : keyNames()) {  // the map is sorted by usage
      if (usage == kBackUsage) continue;
      entries.push_back(
          {{"HIDKeyboardModifierMappingSrc", kPage7 + usage}, {"HIDKeyboardModifierMappingDst", kPage7 + kF21Usage}});
    }
    return entries;
  }();
  return mapping;
}

// Keys are held only when focused, enabled and the write characteristic is known; any other
// combination releases, which does nothing when nothing is held. Takeover failures are already
// reported through emitError.
void RemoteBridge::setFocused(bool value) {
  focused = value;
  if (focused && enabled && tx) {
    (void)takeOverKeys();
  } else {
    releaseKeys();
  }
}

// Returns true at once when already holding or when there is no HID layer. A leftover mapping is
// restored first, so one left by an earlier run is not mistaken for another program's and refused
// below.
bool RemoteBridge::takeOverKeys() {
  if (hid) return true;
  // Without a HID layer there are no keys to take.
  if (!platform_.hid) return true;
  restoreLeftoverMapping();
  if (!platform_.hid->check_listen_access()) {
    platform_.hid->request_listen_access();
    emitError("请允许 Orvel 输入监控后重新连接遥控器");
    return false;
  }
  auto services = remoteServiceClients();
  if (services.size() != 1) {
    emitError("未找到唯一遥控键盘，请检查系统配对后重试");
    return false;
  }
  auto s = services.front();
  PropertyValue previous = PropertyValue::array();
  // A missing or non-array property counts as no mapping; any existing entry means another program
  // owns the keys.
  if (auto current = s->copy_property(mapKey); current && current->is_array()) previous = *current;
  if (!previous.empty()) {
    emitError("遥控器已有按键映射，请先关闭其他遥控软件后重试");
    return false;
  }
  // The backup is stored before installing, so a run that ends while holding the keys can be
  // undone by restoreLeftoverMapping next time.
  if (platform_.defaults) platform_.defaults->set_object(backupKey, previous);
  const bool installed = s->set_property(mapKey, remoteKeyMapping());
  // Reading back catches a set that reported success without taking effect; if the mapping is ours
  // despite a reported failure, it is rolled back.
  if (!installed || !is_own_mapping(s->copy_property(mapKey))) {
    if (is_own_mapping(s->copy_property(mapKey))) (void)s->set_property(mapKey, previous);
    emitError("无法安全接管遥控按键，请重新配对后重试");
    return false;
  }
  // Recorded before the manager opens, so the releaseKeys on the failure path below restores this
  // service.
  hidServices.clear();
  hidServices.emplace_back(s, previous);
  hid = platform_.hid->create_manager();
  if (hid) {
    hid->set_device_matching({{"VendorID", kRemoteVendorId}, {"ProductID", kRemoteProductId}});
    hid->register_input_value_callback([this](bool success, const HidValue& value) { handleHIDValue(success, value); });
    hid->schedule_with_main_loop();
  }
  if (!hid || !hid->open()) {
    releaseKeys();
    emitError("遥控按键监听失败，请检查输入监控权限后重试");
    return false;
  }
  emitMessage({{"kind", "keysReady"}});
  return true;
}

// The callback is detached and the manager unscheduled before closing, so no value arrives
// afterwards; pressed is cleared so a key held now is not remembered as down. Only services still
// showing our mapping are restored; a failed restore is sent as a keyError message.
void RemoteBridge::releaseKeys() {
  if (hid) {
    hid->register_input_value_callback({});
    hid->unschedule_from_main_loop();
    hid->close();
  }
  hid.reset();
  pressed.clear();
  for (auto& [s, previous] : hidServices) {
    if (!is_own_mapping(s->copy_property(mapKey))) continue;
    if (!s->set_property(mapKey, previous)) {
      emitMessage({{"kind", "keyError"}, {"message", "遥控器原按键映射恢复失败，请关闭并重新打开 Orvel 后检查"}});
    }
  }
  hidServices.clear();
}

// Does nothing unless the stored backup is an array of objects only; then every remote service
// still showing our mapping gets it back.
void RemoteBridge::restoreLeftoverMapping() {
  if (!platform_.defaults) return;
  const auto stored = platform_.defaults->array_for_key(backupKey);
  if (!stored || !stored->is_array()) return;
  if (!std::all_of(stored->begin(), stored->end(), [](const PropertyValue& e) { return e.is_object(); })) return;
  for (auto& s : remoteServiceClients()) {
    if (is_own_mapping(s->copy_property(mapKey))) (void)s->set_property(mapKey, *stored);
  }
}

// Empty when there is no event system client or it answers nothing.
std::vector<std::shared_ptr<HidServiceClient>> RemoteBridge::remoteServiceClients() {
  std::vector<std::shared_ptr<HidServiceClient>> found;
  if (!client) return found;
  auto services = client->copy_services();
  if (!services) return found;
  for (auto& s : *services) {
    if (s && isRemoteServiceClient(*s)) found.push_back(s);
  }
  return found;
}

// Primary usage page 1, usage 6 is the generic desktop keyboard, so the remote's other services
// are left out.
bool RemoteBridge::isRemoteServiceClient(const HidServiceClient& s) {
  return has_int(s, "VendorID", kRemoteVendorId) && has_int(s, "ProductID", kRemoteProductId) &&
         has_int(s, "PrimaryUsagePage", 1) && has_int(s, "PrimaryUsage", 6);
}

// The pressed set drops repeats: two downs of 0x52 with no up between give one "up" pressed
// message, and an up for a key not down gives none.
void RemoteBridge::handleHIDValue(bool success, const HidValue& value) {
  if (!success || value.usage_page != kKeyboardUsagePage) return;
  const auto name = keyNames().find(value.usage);
  if (name == keyNames().end()) return;
  const bool down = value.integer_value != 0;
  if (down) {
    if (!pressed.insert(value.usage).second) return;
  } else {
    if (pressed.erase(value.usage) == 0) return;
  }
  emitMessage({{"kind", "key"}, {"key", name->second}, {"pressed", down}});
}

}  // namespace xiaomi_remote
