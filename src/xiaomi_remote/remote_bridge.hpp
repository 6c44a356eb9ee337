/*
 * Declares the single main-thread object behind the C calls and the constants it matches the
 * remote by. Delegate callbacks carry the link from scan to connection, service and characteristic
 * discovery, then notification subscription; once audio and control are confirmed and the page is
 * focused, takeOverKeys installs the key mapping and opens a HID manager. Notification bytes and
 * key presses leave as JSON through emitMessage to the callback. Commands queue in writes and go
 * out one at a time, each send waiting for the previous write's response. The characteristics and
 * confirmed notifications belong to one link and are cleared by forgetLink; hid and hidServices
 * are held only while the keys are taken.
 */
#pragma once
// The one bridge object of the process: the Bluetooth link to the voice remote and the
// takeover of its keys, answering only through the C callback. Main thread only.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "xiaomi_remote/central.hpp"
#include "xiaomi_remote/hid.hpp"
#include "xiaomi_remote/platform.hpp"
#include "xiaomi_remote/remote_bridge.h"

namespace xiaomi_remote {

inline constexpr std::string_view kServiceUuid = "ab5e0001-5a21-4f05-bc7d-af01f617b664";
inline constexpr std::string_view kWriteUuid = "ab5e0002-5a21-4f05-bc7d-af01f617b664";
inline constexpr std::string_view kAudioUuid = "ab5e0003-5a21-4f05-bc7d-af01f617b664";
inline constexpr std::string_view kControlUuid = "ab5e0004-5a21-4f05-bc7d-af01f617b664";

inline constexpr std::size_t kMaxWriteBytes = 16;
inline constexpr std::size_t kMaxWaitingWrites = 8;

// Matched both by the HID manager's device matching and by the keyboard service filter.
inline constexpr std::uint32_t kRemoteVendorId = 0x2717;
inline constexpr std::uint32_t kRemoteProductId = 0x32B8;
inline constexpr std::uint32_t kKeyboardUsagePage = 7;
// Back is left out of the key mapping; F21 is the usage every other named key is mapped to.
inline constexpr std::uint32_t kBackUsage = 0xF1;
inline constexpr std::uint32_t kF21Usage = 0x70;

// Keyboard/keypad usages of the remote's keys and the names the page knows them by.
const std::map<std::uint32_t, std::string>& keyNames();

class RemoteBridge final : public CentralDelegate, public PeripheralDelegate {
 public:
  RemoteBridge(remote_bridge_callback callback, const Platform& platform);
  ~RemoteBridge() override;
  RemoteBridge(const RemoteBridge&) = delete;
  RemoteBridge& operator=(const RemoteBridge&) = delete;

  void connect();
  void disconnect();
  void write(Bytes buffer);
  void pumpWrites();

  void emitMessage(const nlohmann::json& message);
  void emitError(std::string_view text);

  // The Bluetooth link.
  void handleCentralState(Central& central);
  void startScanOrConnect();
  static bool isRemoteName(const std::optional<std::string>& name);
  void connectPeripheral(const std::shared_ptr<Peripheral>& peripheral);

  void centralManagerDidUpdateState(Central& central) override;
  void centralManagerDidDiscoverPeripheral(Central& central, const std::shared_ptr<Peripheral>& peripheral,
                                           const std::optional<std::string>& local_name) override;
  void centralManagerDidConnectPeripheral(Central& central, const std::shared_ptr<Peripheral>& peripheral) override;
  void centralManagerDidFailToConnectPeripheral(Central& central,
                                                const std::shared_ptr<Peripheral>& peripheral) override;
  void centralManagerDidDisconnectPeripheral(Central& central, const std::shared_ptr<Peripheral>& peripheral) override;
  void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& peripheral, bool error) override;
  void peripheralDidDiscoverCharacteristicsForService(const std::shared_ptr<Peripheral>& peripheral,
                                                      const std::shared_ptr<Service>& service, bool error) override;
  void peripheralDidUpdateNotificationStateForCharacteristic(const std::shared_ptr<Peripheral>& peripheral,
                                                             const std::shared_ptr<Characteristic>& characteristic,
                                                             bool error) override;
  void peripheralDidUpdateValueForCharacteristic(const std::shared_ptr<Peripheral>& peripheral,
                                                 const std::shared_ptr<Characteristic>& characteristic,
                                                 const std::optional<Bytes>& value, bool error) override;
  void peripheralDidWriteValueForCharacteristic(const std::shared_ptr<Peripheral>& peripheral,
                                                const std::shared_ptr<Characteristic>& characteristic,
                                                bool error) override;

  // The key takeover.
  void setFocused(bool focused);
  bool takeOverKeys();
  void releaseKeys();
  void restoreLeftoverMapping();
  std::vector<std::shared_ptr<HidServiceClient>> remoteServiceClients();
  static bool isRemoteServiceClient(const HidServiceClient& service);
  static const PropertyValue& remoteKeyMapping();
  void handleHIDValue(bool success, const HidValue& value);

 private:
  // Clears what belongs to one link: its characteristics, confirmed notifications and writes.
  void forgetLink();
  // A null peripheral is never current.
  bool isCurrent(const std::shared_ptr<Peripheral>& p) const { return p != nullptr && p == peripheral; }

  Platform platform_;  // the system seams the fields below are made from

  const remote_bridge_callback callback;
  std::unique_ptr<Central> central;
  std::shared_ptr<Peripheral> peripheral;
  // A peripheral being dropped; while set, PoweredOn does not scan or connect.
  std::shared_ptr<Peripheral> disconnecting;
  // Set only after all three characteristics pass the property check in characteristic discovery.
  std::shared_ptr<Characteristic> tx;
  std::shared_ptr<Characteristic> audio;
  std::shared_ptr<Characteristic> control;
  std::shared_ptr<Service> service;
  // UUIDs of characteristics whose notifications are confirmed; values of others are ignored.
  std::set<std::string> notifications;
  // While false, every central and peripheral callback returns at once.
  bool enabled = false;
  bool focused = false;
  // Non-null only while the keys are taken.
  std::unique_ptr<HidManager> hid;
  // Each service whose mapping was replaced, with the mapping releaseKeys puts back.
  std::vector<std::pair<std::shared_ptr<HidServiceClient>, PropertyValue>> hidServices;
  // Usages currently down, for dropping repeated downs and unmatched ups.
  std::set<std::uint32_t> pressed;
  std::deque<Bytes> writes;
  bool writing = false;
  // Used only to find the remote's keyboard services; when null, none are found.
  const std::unique_ptr<HidEventSystemClient> client;
  // User-defaults key of the mapping backup, read at the next takeover.
  const std::string backupKey = "xiaomiRemote.keyMappingBackup.v1";
  const std::string mapKey = "UserKeyMapping";
  const std::string srcKey = "HIDKeyboardModifierMappingSrc";
  const std::string dstKey = "HIDKeyboardModifierMappingDst";
};

}  // namespace xiaomi_remote
