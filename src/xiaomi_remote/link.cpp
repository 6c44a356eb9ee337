// The Bluetooth Low Energy side of the bridge: finding the remote, connecting, the ATVV
// service and its three characteristics, notifications and write responses.
#include <string>

#include "xiaomi_remote/remote_bridge.hpp"

namespace xiaomi_remote {

namespace {
// Sent in the "connected" message when the peripheral reports no name.
constexpr const char* kDefaultName = "米家遥控器 2 Pro";

std::string str(std::string_view s) { return std::string(s); }

// The first non-null item whose uuid equals the given one; nullptr when none does.
template <class T>
std::shared_ptr<T> first_with_uuid(const std::vector<std::shared_ptr<T>>& items, std::string_view uuid) {
  for (const auto& item : items) {
    if (item && item->uuid() == uuid) return item;
  }
  return nullptr;
}
}  // namespace

// An exact match with one of two names; an absent name never matches.
bool RemoteBridge::isRemoteName(const std::optional<std::string>& name) {
  return name && (*name == "小米蓝牙语音遥控器" || *name == "Mi RC");
}

// Ignored while disabled. On PoweredOn a peripheral still in disconnecting blocks scanning until
// it reports Disconnected or its disconnect callback arrives. Unknown and Resetting wait for a
// later state; the other states report an error.
void RemoteBridge::handleCentralState(Central& manager) {
  if (!enabled) return;
  switch (manager.state()) {
    case ManagerState::PoweredOn:
      if (disconnecting && disconnecting->state() == PeripheralState::Disconnected) disconnecting.reset();
      if (!disconnecting) startScanOrConnect();
      return;
    case ManagerState::Unauthorized: emitError("请在系统设置 → 隐私与安全性 → 蓝牙中允许 Orvel"); return;
    case ManagerState::PoweredOff: emitError("请打开 Mac 蓝牙后重新连接遥控器"); return;
    case ManagerState::Unsupported: emitError("这台 Mac 不支持低功耗蓝牙"); return;
    case ManagerState::Unknown:
    case ManagerState::Resetting: return;
  }
}

// Remotes already connected to the system with the service are preferred: exactly one is adopted,
// none starts a scan, and more than one is an error because the bridge will not choose.
void RemoteBridge::startScanOrConnect() {
  if (!central) return;
  std::vector<std::shared_ptr<Peripheral>> remotes;
  for (auto& p : central->retrieve_connected_peripherals({str(kServiceUuid)})) {
    if (p && isRemoteName(p->name())) remotes.push_back(p);
  }
  if (remotes.size() == 1) {
    connectPeripheral(remotes.front());
  } else if (remotes.empty()) {
    central->scan_for_peripherals();
  } else {
    emitError("发现多个小米遥控器，请仅保留一个连接");
  }
}

void RemoteBridge::connectPeripheral(const std::shared_ptr<Peripheral>& p) {
  // Stopping the scan first keeps discovery from adopting a second peripheral while this one
  // connects.
  central->stop_scan();
  // A remote that went away by itself leaves its link fields behind; adopting another
  // one (or the same one again) must not mix the two links' characteristics, pending
  // writes or confirmed notifications.
  if (peripheral) {
    // The old peripheral stops reporting to this bridge before its link fields are cleared.
    peripheral->set_delegate(nullptr);
    forgetLink();
  }
  peripheral = p;
  peripheral->set_delegate(this);
  central->connect(peripheral);
}

void RemoteBridge::centralManagerDidUpdateState(Central& manager) { handleCentralState(manager); }

// Acts only while enabled and holding no peripheral; the peripheral's own name is preferred over
// the advertised local name.
void RemoteBridge::centralManagerDidDiscoverPeripheral(Central&, const std::shared_ptr<Peripheral>& p,
                                                       const std::optional<std::string>& local_name) {
  if (!enabled || peripheral || !p) return;
  std::optional<std::string> name = p->name();
  if (!name) name = local_name;
  if (isRemoteName(name)) connectPeripheral(p);
}

void RemoteBridge::centralManagerDidConnectPeripheral(Central&, const std::shared_ptr<Peripheral>& p) {
  // Every callback below checks isCurrent, so reports from a peripheral the bridge has dropped are
  // ignored.
  if (enabled && isCurrent(p)) p->discover_services({str(kServiceUuid)});
}

void RemoteBridge::centralManagerDidFailToConnectPeripheral(Central&, const std::shared_ptr<Peripheral>& p) {
  if (isCurrent(p)) emitError("遥控器蓝牙连接失败，请检查配对");
}

// The peripheral held in disconnecting finishing its disconnect lets the bridge start again if
// enabled; an unexpected loss of the current one releases the keys and tells the page.
void RemoteBridge::centralManagerDidDisconnectPeripheral(Central&, const std::shared_ptr<Peripheral>& p) {
  if (p && p == disconnecting) {
    disconnecting.reset();
    if (enabled) startScanOrConnect();
    return;
  }
  if (!enabled || !isCurrent(p)) return;
  releaseKeys();
  emitMessage({{"kind", "disconnected"}});
}

void RemoteBridge::peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& p, bool error) {
  if (!enabled || !isCurrent(p)) return;
  // An error report is treated like a missing service. The service found is kept so characteristic
  // discovery can be matched to it.
  auto found = error ? nullptr : first_with_uuid(p->services(), kServiceUuid);
  if (!found) {
    emitError("遥控器未提供 ATVV 语音服务");
    return;
  }
  service = found;
  p->discover_characteristics({str(kWriteUuid), str(kAudioUuid), str(kControlUuid)}, service);
}

void RemoteBridge::peripheralDidDiscoverCharacteristicsForService(const std::shared_ptr<Peripheral>& p,
                                                                  const std::shared_ptr<Service>& s, bool error) {
  // A discovery for any service other than the one kept is ignored as stale.
  if (!enabled || !isCurrent(p) || !s || s != service) return;
  std::shared_ptr<Characteristic> w, a, c;
  if (!error) {
    const auto list = s->characteristics();
    w = first_with_uuid(list, kWriteUuid);
    a = first_with_uuid(list, kAudioUuid);
    c = first_with_uuid(list, kControlUuid);
  }
  // The link is usable only when all three exist with the needed properties: write for commands,
  // notify for audio and control; otherwise nothing is stored.
  if (!w || !a || !c || !w->properties().write || !a->properties().notify || !c->properties().notify) {
    emitError("遥控器语音通道不完整");
    return;
  }
  tx = w;
  audio = a;
  control = c;
  p->set_notify(true, audio);
  // The audio call may have reported synchronously and changed the link.
  if (control && isCurrent(p)) p->set_notify(true, control);
}

void RemoteBridge::peripheralDidUpdateNotificationStateForCharacteristic(const std::shared_ptr<Peripheral>& p,
                                                                         const std::shared_ptr<Characteristic>& ch,
                                                                         bool error) {
  if (!enabled || !isCurrent(p) || !ch || (ch != audio && ch != control)) return;
  if (error || !ch->is_notifying()) {
    emitError("遥控器音频通知订阅失败");
    return;
  }
  // Connected is reported only once both audio and control are confirmed, in either order. When
  // focused, takeover must succeed first; on failure its error has been sent and no connected
  // message follows.
  notifications.insert(ch->uuid());
  if (!notifications.contains(str(kAudioUuid)) || !notifications.contains(str(kControlUuid))) return;
  if (focused && !takeOverKeys()) return;
  const auto name = p->name();
  emitMessage({{"kind", "connected"}, {"name", name ? *name : std::string(kDefaultName)}});
}

void RemoteBridge::peripheralDidUpdateValueForCharacteristic(const std::shared_ptr<Peripheral>& p,
                                                             const std::shared_ptr<Characteristic>& ch,
                                                             const std::optional<Bytes>& value, bool error) {
  if (!enabled || !isCurrent(p) || !ch || (ch != audio && ch != control)) return;
  const std::string uuid = ch->uuid();
  // Values are forwarded only for characteristics whose subscription was confirmed.
  if (!notifications.contains(uuid)) return;
  if (error || !value) {
    emitError("遥控器数据读取失败");
    return;
  }
  emitMessage({{"kind", uuid == kAudioUuid ? "audio" : "control"}, {"bytes", *value}});
}

void RemoteBridge::peripheralDidWriteValueForCharacteristic(const std::shared_ptr<Peripheral>& p,
                                                            const std::shared_ptr<Characteristic>& ch, bool error) {
  if (!enabled || !isCurrent(p) || !ch || ch != tx) return;
  // Clearing writing on each response lets pumpWrites send the next queued command; after an
  // error, no next write is started here.
  writing = false;
  if (error) {
    emitError("遥控器控制命令写入失败");
    return;
  }
  pumpWrites();
}

}  // namespace xiaomi_remote
