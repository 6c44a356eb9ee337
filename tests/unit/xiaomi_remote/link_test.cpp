/*
 * Drives the bridge's Bluetooth link through a fake central and fake peripherals. It covers
 * finding the remote among connected devices or by scanning, discovering the ATVV service and its
 * three characteristics, enabling notifications, relaying data and writing commands. Tests call
 * the central and peripheral delegate methods on the bridge in system order. They then check the
 * calls the fake central recorded, the peripheral's requests and writes, and the JSON messages the
 * bridge emitted. A link counts as connected only once both the audio and control notifications
 * are confirmed, and writes pass through a bounded queue with one write in flight.
 */
#include "bridge_fixture.hpp"

namespace xiaomi_remote::testing {
namespace {

using Link = BridgeTest;

TEST_F(Link, AdoptsTheOneConnectedRemoteWithoutScanning) {
  make_bridge();
  auto p = remote("Mi RC");
  // Two peripherals are connected but only one has an accepted name, so the other is ignored.
  connect_powered({p, remote("Keyboard")});
  // Already-connected devices are looked up by the service UUID alone.
  EXPECT_EQ(central->retrieve_uuids, std::vector<std::string>{std::string(kServiceUuid)});
  EXPECT_EQ(central->count("scan"), 0);
  EXPECT_EQ(central->calls.back(), "connect:Mi RC");
  EXPECT_EQ(p->delegate, bridge.get());
  // No message is sent until the link is fully up.
  EXPECT_TRUE(messages.empty());
}

TEST_F(Link, TwoConnectedRemotesAreAnErrorAndNoScan) {
  make_bridge();
  connect_powered({remote("Mi RC"), remote("小米蓝牙语音遥控器")});
  EXPECT_EQ(messages, std::vector<json>{error("发现多个小米遥控器，请仅保留一个连接")});
  EXPECT_EQ(central->count("scan"), 0);
  // Neither remote gets a connect.
  EXPECT_EQ(central->count("connect:Mi RC"), 0);
}

TEST_F(Link, AcceptsOnlyTheTwoExactNames) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"Mi RC", true},        {"小米蓝牙语音遥控器", true},
      {"mi rc", false},       {"MI RC", false},
      {"Mi RC ", false},      {" Mi RC", false},
      {"Mi RC 2", false},     {"小米蓝牙语音遥控器2", false},
      {std::string(), false}, {std::nullopt, false},
  };
  for (const auto& [name, accepted] : cases) {
    // Only the two exact names pass; case, spaces, suffixes, an empty name and no name all fail.
    EXPECT_EQ(RemoteBridge::isRemoteName(name), accepted) << name.value_or("<none>");
  }
}

TEST_F(Link, ScanAdoptsByOwnNameOrAdvertisedNameAndTheFirstWins) {
  make_bridge();
  connect_powered();
  // With no connected remote, connect_powered starts exactly one scan.
  ASSERT_EQ(central->count("scan"), 1);
  auto named_otherwise = remote("Speaker");
  bridge->centralManagerDidDiscoverPeripheral(*central, named_otherwise, "Mi RC");  // own name decides
  auto wrong_case = remote("mi rc");
  // A wrong-case own name is rejected.
  bridge->centralManagerDidDiscoverPeripheral(*central, wrong_case, std::nullopt);
  auto unnamed = remote(std::nullopt);
  // With no own name, the advertised name is used, and this one is accepted.
  bridge->centralManagerDidDiscoverPeripheral(*central, unnamed, "小米蓝牙语音遥控器");
  auto later = remote("Mi RC");
  // This remote arrives after one was already chosen, so it is ignored.
  bridge->centralManagerDidDiscoverPeripheral(*central, later, std::nullopt);
  // The single connect goes to the unnamed peripheral, logged as '?', and none goes to a named
  // one.
  EXPECT_EQ(central->count("connect:?"), 1);
  EXPECT_EQ(central->count("connect:Mi RC"), 0);
  // Scanning stops once, when the first remote is adopted.
  EXPECT_EQ(central->count("stop_scan"), 1);
  EXPECT_EQ(unnamed->delegate, bridge.get());
  EXPECT_EQ(later->delegate, nullptr);
}

TEST_F(Link, WholePathToConnectedAndNotificationsStreamAsTheyCome) {
  make_bridge();
  Atvv atvv;
  auto p = connected_remote(atvv);
  // Services are requested by the service UUID, characteristics in write, audio, control order,
  // and notifications are turned on for audio and then control.
  EXPECT_EQ(p->service_requests, std::vector<std::vector<std::string>>{{std::string(kServiceUuid)}});
  EXPECT_EQ(p->characteristic_requests,
            (std::vector<std::vector<std::string>>{
                {std::string(kWriteUuid), std::string(kAudioUuid), std::string(kControlUuid)}}));
  EXPECT_EQ(p->notify_requests,
            (std::vector<std::string>{std::string(kAudioUuid) + ":on", std::string(kControlUuid) + ":on"}));
  ASSERT_EQ(messages, (std::vector<json>{{{"kind", "connected"}, {"name", "Mi RC"}}}));

  bridge->peripheralDidUpdateValueForCharacteristic(p, atvv.audio, Bytes{0x01, 0x02, 0xFF}, false);
  bridge->peripheralDidUpdateValueForCharacteristic(p, atvv.control, Bytes{}, false);
  // A value becomes audio or control bytes. A missing value and an error flag each give the same
  // read-failure error.
  bridge->peripheralDidUpdateValueForCharacteristic(p, atvv.audio, std::nullopt, false);
  bridge->peripheralDidUpdateValueForCharacteristic(p, atvv.control, Bytes{8}, true);
  // Everything after the initial connected message.
  EXPECT_EQ(std::vector<json>(messages.begin() + 1, messages.end()),
            (std::vector<json>{{{"kind", "audio"}, {"bytes", {1, 2, 255}}},
                               {{"kind", "control"}, {"bytes", json::array()}},
                               error("遥控器数据读取失败"),
                               error("遥控器数据读取失败")}));
  // Every further confirmation says "connected" again.
  bridge->peripheralDidUpdateNotificationStateForCharacteristic(p, atvv.audio, false);
  EXPECT_EQ(messages.back()["kind"], "connected");
}

TEST_F(Link, ARemoteWithoutANameConnectsUnderTheDefaultName) {
  make_bridge();
  connect_powered();
  auto p = remote(std::nullopt);
  bridge->centralManagerDidDiscoverPeripheral(*central, p, "Mi RC");
  Atvv atvv;
  bring_up(p, atvv);
  // A peripheral adopted through its advertised name is announced under the fixed default name,
  // not the advertised one.
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "connected"}, {"name", "米家遥控器 2 Pro"}}}));
}

TEST_F(Link, AudioBeforeControlIsConfirmedPassesAudioButSaysNotConnected) {
  make_bridge();
  Atvv atvv;
  auto p = remote();
  connect_powered({p});
  p->state_ = PeripheralState::Connected;
  p->services_ = {atvv.service};
  bridge->peripheralDidDiscoverServices(p, false);
  bridge->peripheralDidDiscoverCharacteristicsForService(p, atvv.service, false);
  atvv.audio->notifying = true;
  // Only audio is confirmed; the control notification state is never reported.
  bridge->peripheralDidUpdateNotificationStateForCharacteristic(p, atvv.audio, false);
  bridge->peripheralDidUpdateValueForCharacteristic(p, atvv.audio, Bytes{7}, false);
  bridge->peripheralDidUpdateValueForCharacteristic(p, atvv.control, Bytes{9}, false);  // not confirmed: ignored
  // Audio flows before the link counts as connected, and no connected message appears.
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "audio"}, {"bytes", {7}}}}));
}

TEST_F(Link, EachBrokenStepReportsItsText) {
  struct Case {
    const char* what;
    std::function<void(Atvv&, std::shared_ptr<FakePeripheral>&)> breakit;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no ATVV service", [](Atvv&, auto& p) { p->services_.clear(); }, "遥控器未提供 ATVV 语音服务"},
      {"write without response only",
       [](Atvv& a, auto&) { a.tx->props = {.write = false, .write_without_response = true}; }, "遥控器语音通道不完整"},
      {"control missing", [](Atvv& a, auto&) { a.service->chars.pop_back(); }, "遥控器语音通道不完整"},
      {"audio cannot notify", [](Atvv& a, auto&) { a.audio->props.notify = false; }, "遥控器语音通道不完整"},
      {"control notification turned off", [](Atvv& a, auto&) { a.control->notifying = false; },
       "遥控器音频通知订阅失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty message list and a new bridge.
    messages.clear();
    central = nullptr;
    make_bridge();
    Atvv atvv;
    auto p = remote();
    connect_powered({p});
    p->state_ = PeripheralState::Connected;
    p->services_ = {atvv.service};
    c.breakit(atvv, p);
    bridge->peripheralDidDiscoverServices(p, false);
    bridge->peripheralDidDiscoverCharacteristicsForService(p, atvv.service, false);
    atvv.audio->notifying = true;
    // Both confirmations are sent in every case, so cases broken at an earlier step must still end
    // with just their one error.
    bridge->peripheralDidUpdateNotificationStateForCharacteristic(p, atvv.audio, false);
    bridge->peripheralDidUpdateNotificationStateForCharacteristic(p, atvv.control, false);
    // Exactly one error per case, and never connected.
    EXPECT_EQ(messages, std::vector<json>{error(c.text)});
  }
}

TEST_F(Link, ManagerStatesThatCannotServeAreReportedOnEveryReport) {
  const std::vector<std::pair<ManagerState, std::optional<std::string>>> cases = {
      {ManagerState::Unauthorized, "请在系统设置 → 隐私与安全性 → 蓝牙中允许 Orvel"},
      {ManagerState::PoweredOff, "请打开 Mac 蓝牙后重新连接遥控器"},
      {ManagerState::Unsupported, "这台 Mac 不支持低功耗蓝牙"},
      {ManagerState::Unknown, std::nullopt},
      {ManagerState::Resetting, std::nullopt},
  };
  for (const auto& [state, text] : cases) {
    messages.clear();
    make_bridge();
    // A connect made before the state is known reports nothing.
    bridge->connect();
    central->state_ = state;
    // The state report itself gives the first error.
    bridge->centralManagerDidUpdateState(*central);
    bridge->connect();  // a connect against a known state reports it at once
    std::vector<json> expected;
    // Unknown and Resetting stay silent both times.
    if (text) expected = {error(*text), error(*text)};
    EXPECT_EQ(messages, expected);
    // Powered on later: the wanted connection goes ahead.
    central->state_ = ManagerState::PoweredOn;
    bridge->centralManagerDidUpdateState(*central);
    // The connect wanted earlier is still pending, so PoweredOn starts one scan even after the
    // errors.
    EXPECT_EQ(central->count("scan"), 1);
  }
}

TEST_F(Link, FailedConnectionIsReportedAndNotRetried) {
  make_bridge();
  auto p = remote();
  connect_powered({p});
  bridge->centralManagerDidFailToConnectPeripheral(*central, p);
  // A matching discovery after the failure does not trigger a second connect.
  bridge->centralManagerDidDiscoverPeripheral(*central, remote("Mi RC"), std::nullopt);
  EXPECT_EQ(messages, std::vector<json>{error("遥控器蓝牙连接失败，请检查配对")});
  EXPECT_EQ(central->count("connect:Mi RC"), 1);
}

TEST_F(Link, ConnectWhileACancelIsPendingWaitsForTheDisconnection) {
  make_bridge();
  Atvv atvv;
  auto old = connected_remote(atvv);
  messages.clear();
  bridge->disconnect();
  // disconnect detaches the delegate at once and cancels the link.
  EXPECT_EQ(old->delegate, nullptr);
  EXPECT_EQ(central->calls.back(), "cancel:Mi RC");
  const auto retrieves = central->count("retrieve");
  bridge->connect();
  EXPECT_EQ(central->count("retrieve"), retrieves);  // nothing starts before the old link is gone
  auto fresh = remote("小米蓝牙语音遥控器");
  // The next remote is already connected by the time the old link's disconnection is reported.
  central->connected = {fresh};
  old->state_ = PeripheralState::Disconnected;
  bridge->centralManagerDidDisconnectPeripheral(*central, old);
  // The deferred connect runs from the disconnect callback and adopts the new remote.
  EXPECT_EQ(central->calls.back(), "connect:小米蓝牙语音遥控器");
  EXPECT_TRUE(messages.empty());  // the cancelled remote's report is consumed silently
}

TEST_F(Link, DisconnectWithNothingConnectedOnlyClearsFlags) {
  make_bridge();
  bridge->disconnect();
  bridge->connect();
  bridge->disconnect();
  EXPECT_TRUE(messages.empty());
  // With no link there is nothing to cancel, named or unnamed.
  EXPECT_EQ(central->count("cancel:?") + central->count("cancel:Mi RC"), 0);
}

TEST_F(Link, ARemoteThatGoesAwaySaysDisconnectedOnceAndRefusesWrites) {
  make_bridge();
  Atvv atvv;
  auto p = connected_remote(atvv);
  messages.clear();
  p->state_ = PeripheralState::Disconnected;
  bridge->centralManagerDidDisconnectPeripheral(*central, p);
  bridge->centralManagerDidDisconnectPeripheral(*central, remote("Mi RC"));  // not ours
  bridge->write({0x0C, 0x00});
  // One disconnected for the bridge's own remote, then the error for the refused write.
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "disconnected"}}, error("遥控器控制通道不可用")}));
  EXPECT_TRUE(p->written.empty());
}

TEST_F(Link, ALostRemoteThatComesBackIsAdoptedAsANewLink) {
  make_bridge();
  Atvv atvv;
  auto p = connected_remote(atvv);
  p->state_ = PeripheralState::Disconnected;
  bridge->centralManagerDidDisconnectPeripheral(*central, p);
  messages.clear();
  // The system reconnects the paired remote by itself; a power report looks again.
  Atvv again;
  auto back = remote("Mi RC");
  central->connected = {back};
  bridge->centralManagerDidUpdateState(*central);
  // The returning remote is adopted again through the connected-peripheral lookup.
  EXPECT_EQ(back->delegate, bridge.get());
  bridge->write({0x0C, 0x00});  // the old characteristics are gone with the old link
  back->state_ = PeripheralState::Connected;
  bridge->centralManagerDidConnectPeripheral(*central, back);
  back->services_ = {again.service};
  bridge->peripheralDidDiscoverServices(back, false);
  bridge->peripheralDidDiscoverCharacteristicsForService(back, again.service, false);
  again.audio->notifying = true;
  bridge->peripheralDidUpdateNotificationStateForCharacteristic(back, again.audio, false);
  EXPECT_EQ(messages, std::vector<json>{error("遥控器控制通道不可用")});  // control still pending
  again.control->notifying = true;
  bridge->peripheralDidUpdateNotificationStateForCharacteristic(back, again.control, false);
  // Connected is sent only after the control notification is also confirmed.
  EXPECT_EQ(messages.back()["kind"], "connected");
}

TEST_F(Link, WritesGoOutOneAtATimeInOrderAndTheQueueIsBounded) {
  make_bridge();
  Atvv atvv;
  auto p = connected_remote(atvv);
  messages.clear();
  for (std::uint8_t i = 0; i < 9; ++i) bridge->write({0x0E, i});  // one in flight, eight waiting
  // Only the first write goes out until the peripheral confirms it.
  ASSERT_EQ(p->written, std::vector<Bytes>{(Bytes{0x0E, 0})});
  bridge->write({0x0E, 9});        // a ninth waiting one
  // Writes longer than sixteen bytes are refused.
  bridge->write(Bytes(17, 0x0E));  // too long
  EXPECT_EQ(messages, (std::vector<json>{error("遥控器控制通道不可用"), error("遥控器控制通道不可用")}));
  // Each confirmation sends the next waiting write, so nine confirmations drain all nine in order.
  for (int i = 0; i < 9; ++i) bridge->peripheralDidWriteValueForCharacteristic(p, atvv.tx, false);
  std::vector<Bytes> expected;
  for (std::uint8_t i = 0; i < 9; ++i) expected.push_back({0x0E, i});
  EXPECT_EQ(p->written, expected);
  // Every write targets the write characteristic.
  for (const auto& target : p->write_targets) EXPECT_EQ(target, atvv.tx);
  bridge->write(Bytes(16, 0x0E));  // sixteen is allowed
  // Nothing is in flight any more, so the 16-byte write goes out immediately.
  EXPECT_EQ(p->written.back().size(), 16u);
}

TEST_F(Link, AFailedWriteLeavesTheWaitingOnesForTheNextWrite) {
  make_bridge();
  Atvv atvv;
  auto p = connected_remote(atvv);
  messages.clear();
  bridge->write({0x0E, 1});
  bridge->write({0x0E, 2});
  // The first write fails; the bridge reports the failure and does not send the second.
  bridge->peripheralDidWriteValueForCharacteristic(p, atvv.tx, true);
  EXPECT_EQ(messages, std::vector<json>{error("遥控器控制命令写入失败")});
  EXPECT_EQ(p->written.size(), 1u);
  bridge->write({0x0E, 3});
  // The next write call sends the waiting command first, and the new one waits behind it, unsent.
  EXPECT_EQ(p->written, (std::vector<Bytes>{{0x0E, 1}, {0x0E, 2}}));
}

TEST_F(Link, AWriteBeforeTheWriteCharacteristicIsKnownIsRefused) {
  make_bridge();
  auto p = remote();
  connect_powered({p});
  p->state_ = PeripheralState::Connected;
  // The link is connected, but its characteristics were never discovered.
  bridge->write({0x0C, 0x00});
  EXPECT_EQ(messages, std::vector<json>{error("遥控器控制通道不可用")});
  EXPECT_TRUE(p->written.empty());
}

TEST_F(Link, MessagesThatAreNotValidTextAreDroppedAndChineseArrivesIntact) {
  make_bridge();
  // The name bytes are not valid text, so the whole message is dropped.
  bridge->emitMessage({{"kind", "connected"}, {"name", std::string("\xff\xfe")}});
  bridge->emitError("遥控器控制通道不可用");
  bridge->emitMessage({{"kind", "keysReady"}});
  // Later messages still go through, and the Chinese error text arrives unchanged.
  EXPECT_EQ(messages, (std::vector<json>{error("遥控器控制通道不可用"), {{"kind", "keysReady"}}}));
}

}  // namespace
}  // namespace xiaomi_remote::testing
