/*
 * Tests the remote-control commands and relay in the shell layer. A table drives the write
 * allow-list predicate. The connect, disconnect and write commands run over a harness whose remote
 * platform has a Bluetooth manager that never reports a state and an HID system that counts
 * bridges. The relay turns remote messages into window events. The fixture installs that platform
 * in SetUp and installs an empty one on the main loop in TearDown, so every test starts with no
 * bridge.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/testing/testing_backend.hpp"
#include "shell/remote/remote_connection.hpp"
#include "shell/remote/remote_platform.hpp"
#include "xiaomi_remote/platform.hpp"

namespace {

using framework::Json;
using framework::testing::Harness;
using shell::write_allowed;

// Only the accepted rows pass: the six-byte sequence led by 0x0A and ending 03 03, 0x0C followed
// by 00, and 0x0E followed by any one byte. Changing the last byte, the first byte or the length,
// or passing nothing at all, is refused.
TEST(RemoteWriteAllowList, PassesOnlyTheThreeShapes) {
  const std::vector<std::pair<std::vector<std::uint8_t>, bool>> cases = {
      {{0x0A, 0x01, 0x00, 0x00, 0x03, 0x03}, true},
      {{0x0C, 0x00}, true},
      {{0x0E, 0x00}, true},
      {{0x0E, 0xFF}, true},
      {{0x0A, 0x01, 0x00, 0x00, 0x03, 0x02}, false},
      {{0x0B, 0x01, 0x00, 0x00, 0x03, 0x03}, false},
      {{0x0C, 0x01}, false},
      {{0x0D, 0x00}, false},
      {{0x0E}, false},
      {{0x0E, 0x00, 0x00}, false},
      {{0x0A, 0x01, 0x00, 0x00, 0x03, 0x03, 0x00}, false},
      {{}, false},
  };
  for (const auto& [bytes, allowed] : cases) {
    // PrintToString puts the failing byte sequence into the message.
    EXPECT_EQ(write_allowed(bytes), allowed) << ::testing::PrintToString(bytes);
  }
}

// The bridge over the application's main loop, with a Bluetooth manager that never
// reports a state: enough to see what the commands hand the bridge.
struct NoCentral : xiaomi_remote::Central {
  xiaomi_remote::ManagerState state() const override { return xiaomi_remote::ManagerState::Unknown; }
  std::vector<std::shared_ptr<xiaomi_remote::Peripheral>> retrieve_connected_peripherals(
      const std::vector<std::string>&) override {
    return {};
  }
  void scan_for_peripherals() override {}
  void stop_scan() override {}
  void connect(const std::shared_ptr<xiaomi_remote::Peripheral>&) override {}
  void cancel_connection(const std::shared_ptr<xiaomi_remote::Peripheral>&) override {}
};

// Counts the bridges made: each asks for one event system client as it is made.
struct CountingHid : xiaomi_remote::HidSystem {
  // The null client leaves the bridge without a control channel, which the connect test sees as an
  // error event after a write.
  std::unique_ptr<xiaomi_remote::HidEventSystemClient> create_event_system_client() override {
    ++bridges_made;
    return nullptr;
  }
  std::unique_ptr<xiaomi_remote::HidManager> create_manager() override { return nullptr; }
  bool check_listen_access() override { return false; }
  void request_listen_access() override {}
  int bridges_made = 0;
};

class RemoteCommands : public ::testing::Test {
 public:
  void SetUp() override {
    h = std::make_unique<Harness>(framework::Builder(), framework::testing::test_context());
    xiaomi_remote::Platform platform;
    platform.main = shell::app_main_queue(h->handle());
    // Each central the platform makes is counted, and the tests read the count after the main-loop
    // block has run.
    platform.make_central = [this](xiaomi_remote::CentralDelegate&) {
      ++centrals;
      return std::make_unique<NoCentral>();
    };
    platform.hid = hid;
    shell::install_remote_platform(std::move(platform));
  }
  // Back to no bridge, no platform and no relay, as before the first test.
  void TearDown() override {
    // Installing an empty platform is done on the main loop, the same thread the tests call the
    // commands on.
    h->on_main([] { shell::install_remote_platform({}); });
  }

  framework::Window main_window() { return *h->handle().get_window("main"); }
  framework::Window other_window() {
    // The label shares the prefix "main" without being equal to it, so the window check has to
    // compare the whole label.
    return framework::Window(std::make_shared<framework::testing::FakeWindow>(h->backend(), "mainx"));
  }
  std::vector<std::string> emits() { return h->recorder().with_prefix("emit "); }

  std::unique_ptr<Harness> h;
  std::shared_ptr<CountingHid> hid = std::make_shared<CountingHid>();
  int centrals = 0;
};

TEST_F(RemoteCommands, OnlyMainMayDriveTheRemoteAndTheBridgeIsNotTouchedOtherwise) {
  h->on_main([&] {
    auto other = other_window();
    const std::vector<std::uint8_t> good = {0x0C, 0x00};
    // All three commands give the same refusal text for a window other than main, and none of them
    // builds a bridge.
    EXPECT_EQ(shell::xiaomi_remote_connect(h->handle(), other).error(), "遥控器只能连接主窗口");
    EXPECT_EQ(shell::xiaomi_remote_disconnect(other).error(), "遥控器只能连接主窗口");
    EXPECT_EQ(shell::xiaomi_remote_write(other, good).error(), "遥控器只能连接主窗口");
    EXPECT_EQ(hid->bridges_made, 0);
    const std::vector<std::uint8_t> bad = {0x0C, 0x01};
    // The main window passes the window check, but {0x0C, 0x01} fails the allow-list, so this
    // write is refused with a different text and still makes no bridge.
    EXPECT_EQ(shell::xiaomi_remote_write(main_window(), bad).error(), "遥控器控制指令无效");
  });
  // This is checked outside on_main, once the block has run to its end.
  EXPECT_EQ(centrals, 0);
  EXPECT_TRUE(emits().empty());
}

TEST_F(RemoteCommands, ConnectWhileUnfocusedMakesTheBridgeAndItsMessagesReachMain) {
  h->on_main([&] {
    ASSERT_FALSE(main_window().is_focused());
    auto connected = shell::xiaomi_remote_connect(h->handle(), main_window());
    ASSERT_TRUE(connected.ok());
    // A successful connect answers JSON null.
    EXPECT_EQ(*connected, Json(nullptr));
    EXPECT_EQ(hid->bridges_made, 1);
    const std::vector<std::uint8_t> bytes = {0x0E, 0x05};
    EXPECT_TRUE(shell::xiaomi_remote_write(main_window(), bytes).ok());  // taken; the bridge refuses it
  });
  EXPECT_EQ(centrals, 1);
  // The bridge's refusal arrives as a single event for the main window under "xiaomi-remote", of
  // kind "error".
  EXPECT_EQ(emits(),
            std::vector<std::string>{R"(emit main xiaomi-remote {"kind":"error","message":"遥控器控制通道不可用"})"});
}

TEST_F(RemoteCommands, TheRelayKeepsTheFirstHandleAndDropsWhatItCannotParse) {
  Harness second(framework::Builder(), framework::testing::test_context());
  shell::on_remote_message(R"({"kind":"keysReady"})");  // no handle yet: lost
  h->on_main([&] { shell::install_remote_callback(h->handle()); });
  // The second harness installs its handle too, but the relay keeps the first one, so nothing
  // reaches the second recorder.
  second.on_main([&] { shell::install_remote_callback(second.handle()); });
  // A null message and an unparsable one are both dropped without an emit; only the well-formed
  // "disconnected" reaches main.
  shell::on_remote_message(nullptr);
  shell::on_remote_message("{");
  shell::on_remote_message(R"({"kind":"disconnected"})");
  EXPECT_EQ(emits(), std::vector<std::string>{R"(emit main xiaomi-remote {"kind":"disconnected"})"});
  EXPECT_TRUE(second.recorder().with_prefix("emit ").empty());
}

}  // namespace
