/*
 * Tests the C entry points, which all act on one process-wide bridge. SetUp installs a platform
 * whose central starts powered on, and only remote_bridge_set_callback makes the bridge. Calls
 * made while the fake main queue reports the main thread run at once; calls from any other thread
 * are posted and run only when the test drains the queue. TearDown installs an empty platform so
 * that no bridge carries over to the next test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes.hpp"
#include "xiaomi_remote/remote_bridge.h"
#include "xiaomi_remote/remote_bridge.hpp"

namespace xiaomi_remote::testing {
namespace {

using namespace xiaomi_remote::fakes;
using nlohmann::json;

// Free functions because the entry points take plain C callbacks; each keeps its own copy of the
// text.
std::vector<std::string> first_calls;
std::vector<std::string> second_calls;
void first_callback(const char* text) { first_calls.emplace_back(text); }
void second_callback(const char* text) { second_calls.emplace_back(text); }

class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    first_calls.clear();
    second_calls.clear();
    Platform p;
    p.main = main;
    p.hid = hid;
    p.make_central = [this](CentralDelegate&) {
      auto c = std::make_unique<FakeCentral>();
      c->state_ = ManagerState::PoweredOn;
      central = c.get();
      return c;
    };
    install_platform(std::move(p));
  }
  // Back to no bridge and no platform, as before the first test.
  void TearDown() override { install_platform({}); }

  // Each bridge asks the HID layer for an event-system client once as it is made, so counting
  // those requests counts bridges.
  int bridges_made() const { return hid->clients_asked; }

  std::shared_ptr<FakeMainQueue> main = std::make_shared<FakeMainQueue>();
  std::shared_ptr<FakeHidSystem> hid = std::make_shared<FakeHidSystem>();
  FakeCentral* central = nullptr;
};

TEST_F(EntryPoints, CallsBeforeTheBridgeExistsDoNothing) {
  remote_bridge_connect();
  remote_bridge_set_focused(true);
  const std::uint8_t bytes[] = {0x0C, 0x00};
  remote_bridge_write(bytes, sizeof bytes);
  remote_bridge_disconnect();
  // With no callback set there is no bridge, so none of these calls builds a central.
  EXPECT_EQ(bridges_made(), 0);
  EXPECT_EQ(central, nullptr);
}

TEST_F(EntryPoints, TheFirstCallbackStaysAndMainThreadCallsActAtOnce) {
  remote_bridge_set_callback(&first_callback);
  ASSERT_EQ(bridges_made(), 1);
  remote_bridge_set_callback(&second_callback);
  EXPECT_EQ(bridges_made(), 1);
  const std::uint8_t bytes[] = {0x0C, 0x00};
  remote_bridge_write(bytes, sizeof bytes);  // refused: nothing connected
  EXPECT_EQ(first_calls.size(), 1u);
  EXPECT_EQ(json::parse(first_calls.at(0)), (json{{"kind", "error"}, {"message", "遥控器控制通道不可用"}}));
  EXPECT_TRUE(second_calls.empty());
  EXPECT_TRUE(main->queued.empty());
}

TEST_F(EntryPoints, CallsFromAnotherThreadQueueInCallOrderWithTheirBytesCopied) {
  remote_bridge_set_callback(&first_callback);
  // From here on every entry call looks off the main thread, so each one is queued instead of run.
  main->on_main = false;
  {
    std::vector<std::uint8_t> bytes(17, 0x0E);
    std::thread other([&] {
      remote_bridge_connect();
      remote_bridge_write(bytes.data(), bytes.size());
      remote_bridge_disconnect();
    });
    other.join();
    bytes.assign(bytes.size(), 0);  // the caller may reuse its buffer at once
  }
  EXPECT_EQ(central, nullptr);
  ASSERT_EQ(main->queued.size(), 3u);
  main->on_main = true;
  // Draining runs the three queued calls in call order. The write still sees its own 17 bytes even
  // though the caller zeroed its buffer before the drain.
  main->drain();
  ASSERT_NE(central, nullptr);                    // the connect ran first
  EXPECT_EQ(first_calls.size(), 1u);              // the write was refused, as a queued write with 17 bytes must be
  EXPECT_EQ(central->calls.back(), "stop_scan");  // the disconnect came last
}

}  // namespace
}  // namespace xiaomi_remote::testing
