/*
 * Exercises how the bridge takes over the remote keyboard's key mapping once it is focused with a
 * connected remote, and how it gives the mapping back on focus loss, on disconnect or when the
 * remote goes away. The Keys fixture installs one fake keyboard HID service and brings a remote up
 * while unfocused. Each test then drives setFocused, the HID manager callback and the bridge's
 * disconnect paths. Assertions read three shared fakes: the emitted messages, the defaults store
 * holding the backup under backupKey, and the keyboard's UserKeyMapping property with its recorded
 * sets. A takeover writes the backup, installs the mapping and then opens a HID manager; each
 * failure reports one error and leaves no manager behind.
 */
#include "bridge_fixture.hpp"

namespace xiaomi_remote::testing {
namespace {

// The HID layer reports exactly one keyboard service, the one held in keyboard, so the lookup for
// a unique remote keyboard succeeds unless a test changes the list.
class Keys : public BridgeTest {
 public:
  void SetUp() override {
    BridgeTest::SetUp();
    keyboard = remote_keyboard();
    // The list is replaced rather than appended to, so the 'two services' case can add a second
    // entry and get the not-unique error.
    hid->services = std::vector<std::shared_ptr<HidServiceClient>>{keyboard};
  }
  // Connected while unfocused: no takeover yet.
  std::shared_ptr<FakePeripheral> connect_unfocused() {
    make_bridge(true);
    auto p = connected_remote(atvv);
    // Dropping the connected message leaves only what focus changes produce.
    messages.clear();
    return p;
  }
  std::optional<PropertyValue> mapping() const { return keyboard->copy_property("UserKeyMapping"); }
  // Feeds one HID value straight into the callback of the most recently created manager. page
  // defaults to 7 and success to true, so callers vary only what a case needs. A failing ASSERT
  // returns from this helper only, not from the calling test.
  void key(std::uint32_t usage, std::int64_t value, std::uint32_t page = 7, bool success = true) {
    ASSERT_NE(hid->last_manager, nullptr);
    ASSERT_TRUE(hid->last_manager->callback);
    hid->last_manager->callback(success, HidValue{page, usage, value});
  }
  json key_message(const char* name, bool down) { return {{"kind", "key"}, {"key", name}, {"pressed", down}}; }

  Atvv atvv;
  std::shared_ptr<FakeHidService> keyboard;
  // Tests read defaults->values at this key directly, so it must match the key the bridge writes
  // its backup under.
  const std::string backupKey = "xiaomiRemote.keyMappingBackup.v1";
};

TEST_F(Keys, OwnMappingSendsTheTwelveTableKeysButBackToF21InUsageOrder) {
  const auto& m = RemoteBridge::remoteKeyMapping();
  // Twelve entries compared position by position, so both the set of source usages and their
  // ascending order are fixed here.
  ASSERT_EQ(m.size(), 12u);
  const std::vector<std::uint64_t> sources = {0x28, 0x35, 0x3E, 0x4A, 0x4F, 0x50, 0x51, 0x52, 0x65, 0x66, 0x80, 0x81};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Each source is 0x700000000, which is 7 shifted left by 32 bits, plus the usage; usage 0x28
    // becomes source 0x700000028. Every entry has the same destination.
    EXPECT_EQ(m[i], (json{{"HIDKeyboardModifierMappingSrc", 0x700000000ull + sources[i]},
                          {"HIDKeyboardModifierMappingDst", 0x700000070ull}}));
  }
  // keyNames has one more entry than the mapping: usage 0xF1 is named back but is not remapped.
  EXPECT_EQ(keyNames().size(), 13u);
  EXPECT_EQ(keyNames().at(0xF1), "back");
}

TEST_F(Keys, FocusWithoutAWantedLinkOrWithoutTheWriteCharacteristicChangesNothing) {
  make_bridge(true);
  bridge->setFocused(true);  // nothing wanted
  auto p = remote();
  connect_powered({p});
  bridge->setFocused(true);  // wanted, still connecting
  // None of the takeover side effects happen: no messages, no property sets, no backup write and
  // no HID manager.
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(keyboard->sets.empty());
  EXPECT_EQ(defaults->writes, 0);
  EXPECT_EQ(hid->last_manager, nullptr);
}

TEST_F(Keys, FocusAfterConnectingTakesTheKeysOnceAndLossGivesThemBack) {
  connect_unfocused();
  bridge->setFocused(true);
  // The repeated call is a no-op: exactly one keysReady and one backup write follow.
  bridge->setFocused(true);
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "keysReady"}}}));
  EXPECT_EQ(defaults->writes, 1);
  // The property was absent, so the backup recorded is an empty array.
  EXPECT_EQ(defaults->values.at(backupKey), json::array());
  EXPECT_EQ(mapping(), RemoteBridge::remoteKeyMapping());
  auto* manager = hid->last_manager;
  // The manager matches the remote by vendor and product ID, and it is both scheduled and opened.
  EXPECT_EQ(manager->matching, (json{{"VendorID", 10007}, {"ProductID", 12984}}));
  EXPECT_TRUE(manager->scheduled);
  EXPECT_TRUE(manager->opened);

  bridge->setFocused(false);
  // Releasing drops the manager, and the fake records a clean release.
  EXPECT_EQ(hid->last_manager, nullptr);
  EXPECT_TRUE(hid->last_released_cleanly);
  // Absent before, an empty array after: what was read is what is put back.
  EXPECT_EQ(mapping(), json::array());
  // Giving the keys back sends no message of its own.
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(Keys, ConnectingWhileFocusedTakesOverBeforeSayingConnected) {
  make_bridge(true);
  bridge->setFocused(true);
  connected_remote(atvv);
  // keysReady comes first: the takeover completes inside the connection path before connected is
  // sent.
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "keysReady"}}, {{"kind", "connected"}, {"name", "Mi RC"}}}));
}

TEST_F(Keys, AFailedTakeoverWhileConnectingSendsItsErrorAndNoConnected) {
  hid->granted = false;
  make_bridge(true);
  bridge->setFocused(true);
  connected_remote(atvv);
  // Only the error is sent; a takeover that fails while connecting suppresses the connected
  // message.
  EXPECT_EQ(messages, std::vector<json>{error("请允许 Orvel 输入监控后重新连接遥控器")});
  // Input access is requested exactly once when it is not granted.
  EXPECT_EQ(hid->access_requests, 1);
}

TEST_F(Keys, EachFailingStepReportsItsTextAndLeavesTheRightState) {
  struct Case {
    const char* what;
    std::function<void(Keys&)> arrange;
    const char* text;
    bool backup_written;
    std::optional<json> mapping_after;  // empty: the property stays absent
  };
  // A foreign mapping of one usage to another; the 'another mapping' case expects it to be left
  // untouched.
  const auto other = json::array(
      {{{"HIDKeyboardModifierMappingSrc", 0x700000028ull}, {"HIDKeyboardModifierMappingDst", 0x700000029ull}}});
  const std::vector<Case> cases = {
      {"no permission", [](Keys& t) { t.hid->granted = false; }, "请允许 Orvel 输入监控后重新连接遥控器", false,
       std::nullopt},
      {"no service", [](Keys& t) { t.hid->services->clear(); }, "未找到唯一遥控键盘，请检查系统配对后重试", false,
       std::nullopt},
      {"two services", [](Keys& t) { t.hid->services->push_back(remote_keyboard()); },
       "未找到唯一遥控键盘，请检查系统配对后重试", false, std::nullopt},
      {"not a keyboard", [](Keys& t) { t.keyboard->props["PrimaryUsage"] = 2; },
       "未找到唯一遥控键盘，请检查系统配对后重试", false, std::nullopt},
      {"vendor as text", [](Keys& t) { t.keyboard->props["VendorID"] = "10007"; },
       "未找到唯一遥控键盘，请检查系统配对后重试", false, std::nullopt},
      {"no event system", [](Keys& t) { t.hid->has_client = false; }, "未找到唯一遥控键盘，请检查系统配对后重试", false,
       std::nullopt},
      {"another mapping", [other](Keys& t) { t.keyboard->props["UserKeyMapping"] = other; },
       "遥控器已有按键映射，请先关闭其他遥控软件后重试", false, other},
      {"install refused", [](Keys& t) { t.keyboard->refuse_sets = true; }, "无法安全接管遥控按键，请重新配对后重试",
       true, std::nullopt},
      {"install not read back", [](Keys& t) { t.keyboard->ignore_sets = true; },
       "无法安全接管遥控按键，请重新配对后重试", true, std::nullopt},
      {"manager does not open", [](Keys& t) { t.hid->open_result = false; },
       "遥控按键监听失败，请检查输入监控权限后重试", true, json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs again for each case to give a fresh keyboard and bridge. The HID flags and
    // defaults that earlier arrange lambdas may have changed are then set back by hand.
    SetUp();
    defaults->values.clear();
    defaults->writes = 0;
    hid->granted = true;
    hid->has_client = true;
    hid->open_result = true;
    c.arrange(*this);
    connect_unfocused();
    bridge->setFocused(true);
    // Exactly one error per case, and no keysReady.
    EXPECT_EQ(messages, std::vector<json>{error(c.text)});
    // The backup is written only after the unique-keyboard and existing-mapping checks pass, so
    // only the install and open failures show a write.
    EXPECT_EQ(defaults->writes, c.backup_written ? 1 : 0);
    // Refused or ignored installs never changed the property, so it stays absent. A manager that
    // fails to open comes after a successful install, so the backed-up empty array is put back.
    EXPECT_EQ(mapping(), c.mapping_after);
    EXPECT_EQ(hid->last_manager, nullptr);  // no listener outlives a failed attempt
    // Clears the flag so the next case cannot see this case's clean release.
    hid->last_released_cleanly = false;
  }
}

// A service that installs the mapping but reports failure is put back; one that
// reports success but carries something else is left as it is.
TEST_F(Keys, RollbackOnlyWhenTheServiceCarriesTheOwnMapping) {
  struct ReportsFailure : FakeHidService {
    bool set_property(std::string_view key, const PropertyValue& value) override {
      FakeHidService::set_property(key, value);
      // Every set is recorded through the base, and only the first call reports failure:
      // sets.size() is 1 after the install and 2 after the rollback.
      return sets.size() > 1;
    }
  };
  auto s = std::make_shared<ReportsFailure>();
  s->props = remote_keyboard()->props;
  // Starting from an empty array gives the rollback a value distinct from an absent property.
  s->props["UserKeyMapping"] = json::array();
  keyboard = s;
  hid->services = std::vector<std::shared_ptr<HidServiceClient>>{keyboard};
  connect_unfocused();
  bridge->setFocused(true);
  EXPECT_EQ(messages, std::vector<json>{error("无法安全接管遥控按键，请重新配对后重试")});
  // Two sets in order: the install of the own mapping, then the rollback to the backed-up empty
  // array.
  EXPECT_EQ(keyboard->sets, (std::vector<json>{RemoteBridge::remoteKeyMapping(), json::array()}));
  EXPECT_EQ(mapping(), json::array());
}

TEST_F(Keys, AMappingThatIsNotAnArrayCountsAsEmpty) {
  // A string in place of the array is treated like no mapping, so the takeover goes ahead.
  keyboard->props["UserKeyMapping"] = "junk";
  connect_unfocused();
  bridge->setFocused(true);
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "keysReady"}}}));
  bridge->disconnect();
  // Release writes an empty array rather than the original string, because the non-array value was
  // backed up as empty.
  EXPECT_EQ(mapping(), json::array());
}

TEST_F(Keys, ReleaseLeavesAnotherProgramsMappingAndReportsAFailedRestore) {
  connect_unfocused();
  bridge->setFocused(true);
  const json theirs = json::array({{{"HIDKeyboardModifierMappingSrc", 1}, {"HIDKeyboardModifierMappingDst", 2}}});
  // Another program replaces the mapping while the bridge holds the keys.
  keyboard->props["UserKeyMapping"] = theirs;
  bridge->setFocused(false);
  // Release finds a mapping that is not its own and leaves it in place, without any message.
  EXPECT_EQ(mapping(), theirs);
  EXPECT_EQ(messages.size(), 1u);

  // Second round: take the keys again over an empty mapping, then make the restore write fail.
  keyboard->props["UserKeyMapping"] = json::array();
  bridge->setFocused(true);
  keyboard->refuse_sets = true;
  bridge->setFocused(false);
  // A failed restore is reported with kind keyError rather than the error kind, and the own
  // mapping stays installed.
  EXPECT_EQ(messages.back(),
            (json{{"kind", "keyError"}, {"message", "遥控器原按键映射恢复失败，请关闭并重新打开 Orvel 后检查"}}));
  EXPECT_EQ(mapping(), RemoteBridge::remoteKeyMapping());
}

TEST_F(Keys, KeyValuesBecomeKeyMessagesWithRepeatsAndStrayUpsIgnored) {
  connect_unfocused();
  bridge->setFocused(true);
  messages.clear();
  key(0x28, 1);
  key(0x28, 1);  // repeat
  key(0x28, 0);
  key(0x52, 0);  // up never seen down
  key(0xF1, 1);  // back is reported though not remapped
  key(0xF1, 0);
  key(0x70, 1);      // not in the table
  key(0x28, 1, 12);  // another usage page
  // A callback that reports failure is ignored.
  key(0x28, 1, 7, false);
  // Four messages: one down/up pair for ok and one for back. Repeats, stray ups, unknown usages,
  // other pages and failed reads produce nothing.
  EXPECT_EQ(messages, (std::vector<json>{key_message("ok", true), key_message("ok", false), key_message("back", true),
                                         key_message("back", false)}));
}

TEST_F(Keys, KeysHeldAtFocusLossAreDroppedSilently) {
  connect_unfocused();
  bridge->setFocused(true);
  key(0x66, 1);
  // Focus is lost while 0x66 is held, and no key-up is emitted for it.
  bridge->setFocused(false);
  bridge->setFocused(true);
  messages.clear();
  key(0x66, 0);  // the old hold is forgotten
  key(0x66, 1);
  EXPECT_EQ(messages, std::vector<json>{key_message("power", true)});
}

TEST_F(Keys, TheRemoteGoingAwayGivesTheKeysBack) {
  auto p = connect_unfocused();
  bridge->setFocused(true);
  p->state_ = PeripheralState::Disconnected;
  bridge->centralManagerDidDisconnectPeripheral(*central, p);
  // Losing the remote restores the mapping, and disconnected is the last message sent.
  EXPECT_EQ(mapping(), json::array());
  EXPECT_EQ(messages.back(), (json{{"kind", "disconnected"}}));
}

TEST_F(Keys, ALeftoverMappingIsRepairedAtConstructionOnlyFromAValidBackup) {
  struct Case {
    const char* what;
    std::optional<json> backup;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"empty backup", json::array(), true},
      {"no backup", std::nullopt, false},
      {"backup not an array", json::object(), false},
      {"element not a dictionary", json::array({1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    defaults->values.clear();
    // Simulates a leftover: the own mapping is already on the keyboard before any bridge exists.
    keyboard->props["UserKeyMapping"] = RemoteBridge::remoteKeyMapping();
    // Only cases that carry a backup put one in the store; 'no backup' leaves the key missing.
    if (c.backup) defaults->values[backupKey] = *c.backup;
    // The repair happens inside make_bridge, with no connection or focus involved.
    make_bridge(true);
    EXPECT_EQ(mapping(), c.repaired ? json::array() : RemoteBridge::remoteKeyMapping());
    // Repairing or skipping the repair sends nothing.
    EXPECT_TRUE(messages.empty());
    // Construction neither adds nor removes the backup key.
    EXPECT_EQ(defaults->values.contains(backupKey), c.backup.has_value());
  }
}

TEST_F(Keys, WithoutABackupTheLeftoverBlocksTheNextTakeover) {
  keyboard->props["UserKeyMapping"] = RemoteBridge::remoteKeyMapping();
  connect_unfocused();
  bridge->setFocused(true);
  // With no backup, the own mapping looks foreign, so the takeover stops with the same text as the
  // 'another mapping' case.
  EXPECT_EQ(messages, std::vector<json>{error("遥控器已有按键映射，请先关闭其他遥控软件后重试")});
}

}  // namespace
}  // namespace xiaomi_remote::testing
