/*
 * Gives each bridge test a RemoteBridge built over the fakes. A plain-function sink parses every
 * message the bridge sends into the test's messages vector through a global pointer. Helpers drive
 * the central and peripheral delegate callbacks by hand. The fakes never call back on their own,
 * so connect_powered and bring_up set what a fake will report and then call the matching bridge
 * method, in the order a real connection reports it. The bridge builds the central on its first
 * connect, so central stays null until then.
 */
#pragma once
// A bridge over fakes, with every message it sends parsed back into JSON, and the steps
// that bring a remote up to "connected".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes.hpp"
#include "xiaomi_remote/remote_bridge.hpp"

namespace xiaomi_remote::testing {

using nlohmann::json;
using namespace xiaomi_remote::fakes;

// Global because the bridge takes a plain function pointer that cannot capture the fixture. SetUp
// points it at messages and TearDown clears it, so record_message must only run while a test is
// live.
inline std::vector<json>* recorded = nullptr;
// Each message must be JSON text; json::parse throws on anything else, which fails the test at the
// send.
inline void record_message(const char* text) { recorded->push_back(json::parse(text)); }

// One service holding a writable characteristic and two notifying ones. The constructor links them
// so that characteristic discovery finds all three.
struct Atvv {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>(std::string(kServiceUuid));
  std::shared_ptr<FakeCharacteristic> tx =
      std::make_shared<FakeCharacteristic>(std::string(kWriteUuid), CharacteristicProperties{.write = true});
  std::shared_ptr<FakeCharacteristic> audio =
      std::make_shared<FakeCharacteristic>(std::string(kAudioUuid), CharacteristicProperties{.notify = true});
  std::shared_ptr<FakeCharacteristic> control =
      std::make_shared<FakeCharacteristic>(std::string(kControlUuid), CharacteristicProperties{.notify = true});
  Atvv() { service->chars = {tx, audio, control}; }
};

class BridgeTest : public ::testing::Test {
 public:
  void SetUp() override { recorded = &messages; }
  void TearDown() override { recorded = nullptr; }

  // `with_keys` gives the bridge a HID layer and user defaults; without them the keys
  // are left alone.
  void make_bridge(bool with_keys = false) {
    platform.main = std::make_shared<FakeMainQueue>();
    // The bridge owns the central. The fixture keeps only a raw pointer, set when the bridge calls
    // this factory, and the central takes whatever initial_state holds at that moment.
    platform.make_central = [this](CentralDelegate&) {
      auto c = std::make_unique<FakeCentral>();
      c->state_ = initial_state;
      central = c.get();
      return c;
    };
    if (with_keys) {
      platform.hid = hid;
      platform.defaults = defaults;
    }
    bridge = std::make_unique<RemoteBridge>(&record_message, platform);
  }

  std::shared_ptr<FakePeripheral> remote(std::optional<std::string> name = "Mi RC") {
    return std::make_shared<FakePeripheral>(std::move(name));
  }

  // connect with the manager powered on: the first connect makes the manager, whose
  // state report starts the search.
  void connect_powered(std::vector<std::shared_ptr<Peripheral>> already_connected = {}) {
    // connect() makes the central, so its connected list can only be filled after this call. The
    // state update is then delivered by hand because the fake never reports one.
    bridge->connect();
    central->connected = std::move(already_connected);
    central->state_ = ManagerState::PoweredOn;
    bridge->centralManagerDidUpdateState(*central);
  }

  // From an adopted remote to both notifications confirmed.
  void bring_up(const std::shared_ptr<FakePeripheral>& p, Atvv& atvv) {
    // Each step sets what the fake will report before calling the callback that reads it: the
    // connected state, then the service list, then each notification flag.
    p->state_ = PeripheralState::Connected;
    bridge->centralManagerDidConnectPeripheral(*central, p);
    p->services_ = {atvv.service};
    bridge->peripheralDidDiscoverServices(p, false);
    bridge->peripheralDidDiscoverCharacteristicsForService(p, atvv.service, false);
    atvv.audio->notifying = true;
    bridge->peripheralDidUpdateNotificationStateForCharacteristic(p, atvv.audio, false);
    atvv.control->notifying = true;
    bridge->peripheralDidUpdateNotificationStateForCharacteristic(p, atvv.control, false);
  }

  std::shared_ptr<FakePeripheral> connected_remote(Atvv& atvv, std::optional<std::string> name = "Mi RC") {
    auto p = remote(std::move(name));
    connect_powered({p});
    bring_up(p, atvv);
    return p;
  }

  std::vector<json> kinds() const {
    std::vector<json> out;
    for (const auto& m : messages) out.push_back(m["kind"]);
    return out;
  }
  json error(const std::string& text) const { return json{{"kind", "error"}, {"message", text}}; }

  ManagerState initial_state = ManagerState::Unknown;
  Platform platform;
  // Shared so tests can set and inspect the HID layer and defaults after handing them over; they
  // reach the bridge only through make_bridge(true).
  std::shared_ptr<FakeHidSystem> hid = std::make_shared<FakeHidSystem>();
  std::shared_ptr<FakeDefaults> defaults = std::make_shared<FakeDefaults>();
  // Non-owning. It is null until the bridge's first connect builds the central, and it is not
  // valid once bridge is destroyed.
  FakeCentral* central = nullptr;
  std::unique_ptr<RemoteBridge> bridge;
  std::vector<json> messages;
};

}  // namespace xiaomi_remote::testing
