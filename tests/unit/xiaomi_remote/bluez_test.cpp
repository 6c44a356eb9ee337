// The BlueZ back end under the real bridge, against BlueZ mocked on a private bus that
// stands in for the system bus.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "glib/glib.hpp"
#include "private_bus.hpp"
#include "xiaomi_remote/bluez/bluez_central.hpp"
#include "xiaomi_remote/remote_bridge.hpp"

namespace xiaomi_remote::testing {
namespace {

using nlohmann::json;
using test_support::await;
using test_support::spawn;
using test_support::stop;

std::vector<json>* recorded = nullptr;
void record_message(const char* text) { recorded->push_back(json::parse(text)); }

struct LoopQueue : MainQueue {
  bool is_main_thread() const override { return true; }
  void post(std::function<void()> work) override { glib::idle_add(std::move(work)); }
};

class Bluez : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    const auto bus = test_support::start_private_bus();
    bus_pid = bus.pid;
    bus_address = bus.address;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
  }
  static void TearDownTestSuite() { stop(bus_pid); }

  void SetUp() override {
    recorded = &messages;
    glib::UniquePtr<GError> error;
    control = glib::adopt(
        g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, glib::out(error)));
    ASSERT_TRUE(control) << error->message;
    bool owned = false;
    const guint watch = g_bus_watch_name_on_connection(
        control.get(), "org.bluez", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; }, nullptr,
        &owned, nullptr);
    mock_pid = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", ORVEL_BLUEZ_MOCK}, nullptr, true);
    await([&] { return owned; });
    g_bus_unwatch_name(watch);
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        control.get(), "org.bluez", "org.bluez.Mock", "Written", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          GVariant* bytes = nullptr;
          const char* type = nullptr;
          g_variant_get(params, "(@ay&s)", &bytes, &type);
          auto owned_bytes = glib::adopt(bytes);
          gsize n = 0;
          const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
          static_cast<Bluez*>(data)->writes.push_back({Bytes(p, p + n), type});
        },
        this, nullptr));
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        control.get(), "org.bluez", "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
        "org.bluez.Adapter1", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          glib::UniquePtr<GVariantIter> iter;
          GVariant* changed = nullptr;
          g_variant_get(params, "(&s@a{sv}@as)", nullptr, &changed, nullptr);
          auto owned = glib::adopt(changed);
          gboolean on = FALSE;
          if (g_variant_lookup(changed, "Discovering", "b", &on) && on) ++static_cast<Bluez*>(data)->discoveries;
        },
        this, nullptr));

    Platform platform;
    platform.main = std::make_shared<LoopQueue>();
    platform.make_central = [](CentralDelegate& d) { return bluez::make_central(d); };
    bridge = std::make_unique<RemoteBridge>(&record_message, platform);
  }

  void TearDown() override {
    bridge.reset();
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(control.get(), id);
    stop(mock_pid);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    recorded = nullptr;
  }

  glib::RefPtr<GVariant> mock(const char* method, GVariant* args, const char* path = "/",
                              const char* iface = "org.bluez.Mock") {
    glib::UniquePtr<GError> error;
    auto reply = glib::adopt(g_dbus_connection_call_sync(control.get(), "org.bluez", path, iface, method, args, nullptr,
                                                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
    EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
    return reply;
  }

  std::string add_remote(const char* address, const char* name, bool connected, const char* profile = "full") {
    auto reply = mock("AddRemote", g_variant_new("(sssbs)", "hci0", address, name, connected, profile));
    const char* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    return path;
  }

  bool device_connected(const std::string& path) {
    auto reply = mock("Get", g_variant_new("(ss)", "org.bluez.Device1", "Connected"), path.c_str(),
                      "org.freedesktop.DBus.Properties");
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    auto owned = glib::adopt(value);
    return g_variant_get_boolean(value);
  }

  std::size_t calls(const char* method, const std::string& path) {
    auto reply = mock("GetMethodCalls", g_variant_new("(s)", method), path.c_str(), "org.freedesktop.DBus.Mock");
    glib::RefPtr<GVariant> list = glib::adopt(g_variant_get_child_value(reply.get(), 0));
    return g_variant_n_children(list.get());
  }

  // The same question asked on the bridge's own connection (the process's system bus):
  // it reaches the mock behind every call the bridge has sent so far.
  std::size_t calls_sent_before(const char* method, const std::string& path) {
    glib::UniquePtr<GError> error;
    auto bus = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, glib::out(error)));
    EXPECT_TRUE(bus) << (error ? error->message : "");
    if (!bus) return 0;
    auto reply = glib::adopt(g_dbus_connection_call_sync(
        bus.get(), "org.bluez", path.c_str(), "org.freedesktop.DBus.Mock", "GetMethodCalls",
        g_variant_new("(s)", method), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
    EXPECT_TRUE(reply) << (error ? error->message : "");
    if (!reply) return 0;
    glib::RefPtr<GVariant> list = glib::adopt(g_variant_get_child_value(reply.get(), 0));
    return g_variant_n_children(list.get());
  }

  void await_kind(const std::string& kind) {
    await([&] {
      for (const auto& m : messages) {
        if (m["kind"] == kind) return true;
      }
      return false;
    });
  }

  static std::string atvv_char(const std::string& device, int n) {
    return device + "/service0040/char" + (n == 2 ? "0041" : n == 3 ? "0044" : "0047");
  }

  static inline GPid bus_pid = 0;
  static inline std::string bus_address;
  GPid mock_pid = 0;
  glib::RefPtr<GDBusConnection> control;
  std::vector<guint> subscriptions;
  std::unique_ptr<RemoteBridge> bridge;
  std::vector<json> messages;
  std::vector<std::pair<Bytes, std::string>> writes;
  int discoveries = 0;
};

TEST_F(Bluez, AdoptsTheConnectedRemoteStreamsAudioAndWritesWithAResponse) {
  mock("AddAdapter", g_variant_new("(ss)", "hci0", "desk"));
  const auto remote = add_remote("AA:BB:CC:DD:EE:01", "Mi RC", true);
  add_remote("AA:BB:CC:DD:EE:02", "Keyboard", true);
  bridge->connect();
  await_kind("connected");
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "connected"}, {"name", "Mi RC"}}}));
  EXPECT_EQ(calls("StartDiscovery", "/org/bluez/hci0"), 0u);
  EXPECT_EQ(calls("Connect", remote), 0u);  // the system's link is borrowed as it is

  const std::uint8_t audio[] = {0x01, 0x02, 0xFF};
  mock("Notify", g_variant_new("(s@ay)", atvv_char(remote, 3).c_str(),
                               g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, audio, 3, 1)));
  await_kind("audio");
  EXPECT_EQ(messages.back(), (json{{"kind", "audio"}, {"bytes", {1, 2, 255}}}));

  bridge->write({0x0A, 0x01, 0x00, 0x00, 0x03, 0x03});
  bridge->write({0x0C, 0x00});  // waits for the first one's response
  await([&] { return writes.size() == 2; });
  EXPECT_EQ(writes, (std::vector<std::pair<Bytes, std::string>>{{{0x0A, 0x01, 0x00, 0x00, 0x03, 0x03}, "request"},
                                                                {{0x0C, 0x00}, "request"}}));

  // Giving a borrowed link up stops the notifications and leaves the system connected.
  bridge->disconnect();
  await([&] { return calls("StopNotify", atvv_char(remote, 4)) == 1; });
  EXPECT_TRUE(device_connected(remote));
}

// The stop of the first link's notifications is still echoing when the second link asks
// for them again: the late "off" must not read as a failed subscription.
TEST_F(Bluez, ConnectingAgainRightAfterGivingTheRemoteUpSubscribesCleanly) {
  mock("AddAdapter", g_variant_new("(ss)", "hci0", "desk"));
  add_remote("AA:BB:CC:DD:EE:07", "Mi RC", true);
  bridge->connect();
  await_kind("connected");
  bridge->connect();  // gives the borrowed link up, then adopts it again
  await([&] { return messages.size() == 2; });
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "connected"}, {"name", "Mi RC"}},
                                         {{"kind", "connected"}, {"name", "Mi RC"}}}));
}

TEST_F(Bluez, ScansAndAdoptsARemoteThatAppearsByName) {
  mock("AddAdapter", g_variant_new("(ss)", "hci0", "desk"));
  add_remote("AA:BB:CC:DD:EE:03", "Speaker", false);
  bridge->connect();
  await([&] { return discoveries > 0; });
  const auto remote = add_remote("AA:BB:CC:DD:EE:04", "小米蓝牙语音遥控器", false);
  await_kind("connected");
  EXPECT_EQ(messages.back(), (json{{"kind", "connected"}, {"name", "小米蓝牙语音遥控器"}}));
  EXPECT_EQ(calls("Connect", remote), 1u);
  EXPECT_GE(calls("StopDiscovery", "/org/bluez/hci0"), 1u);

  // A link this bridge made is its own to end.
  bridge->disconnect();
  await([&] { return !device_connected(remote); });
}

// A paired remote that sleeps stays in BlueZ's cache with its name, and connecting it
// fails. The scan takes it only once it advertises, whichever way BlueZ shows that.
class BluezAdvertisement : public Bluez, public ::testing::WithParamInterface<const char*> {};

TEST_P(BluezAdvertisement, ACachedRemoteIsConnectedOnlyOnceItAdvertises) {
  mock("AddAdapter", g_variant_new("(ss)", "hci0", "desk"));
  const auto remote = add_remote("AA:BB:CC:DD:EE:08", "Mi RC", false);
  mock("Sleep", g_variant_new("(s)", remote.c_str()));
  bridge->connect();
  await([&] { return discoveries > 0; });
  EXPECT_EQ(calls_sent_before("Connect", remote), 0u);
  EXPECT_TRUE(messages.empty());

  mock("Advertise", g_variant_new("(ss)", remote.c_str(), GetParam()));
  await([&] { return !messages.empty(); });
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "connected"}, {"name", "Mi RC"}}}));
  EXPECT_EQ(calls("Connect", remote), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BluezAdvertisement,
                         ::testing::Values("RSSI", "ManufacturerData", "ServiceData", "AdvertisingData"));

TEST_F(Bluez, ReportsPowerAndAMissingAdapter) {
  bridge->connect();
  await([&] { return !messages.empty(); });
  EXPECT_EQ(messages.back(), (json{{"kind", "error"}, {"message", "这台 Mac 不支持低功耗蓝牙"}}));

  mock("AddAdapter", g_variant_new("(ss)", "hci0", "desk"));
  mock("SetAdapterProperty", g_variant_new("(sss)", "/org/bluez/hci0", "Powered", "false"));
  await([&] { return messages.back()["message"] == "请打开 Mac 蓝牙后重新连接遥控器"; });
  mock("SetAdapterProperty", g_variant_new("(sss)", "/org/bluez/hci0", "Powered", "true"));
  await([&] { return discoveries > 0; });  // still wanted: the search starts once powered
}

TEST_F(Bluez, AWriteCharacteristicWithoutResponsesIsAnIncompleteChannel) {
  mock("AddAdapter", g_variant_new("(ss)", "hci0", "desk"));
  add_remote("AA:BB:CC:DD:EE:05", "Mi RC", true, "write-without-response");
  bridge->connect();
  await_kind("error");
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "error"}, {"message", "遥控器语音通道不完整"}}}));
}

TEST_F(Bluez, TheRemoteVanishingSaysDisconnectedAndWritesAreRefused) {
  mock("AddAdapter", g_variant_new("(ss)", "hci0", "desk"));
  const auto remote = add_remote("AA:BB:CC:DD:EE:06", "Mi RC", true);
  bridge->connect();
  await_kind("connected");
  mock("Vanish", g_variant_new("(s)", remote.c_str()));
  await_kind("disconnected");
  bridge->write({0x0C, 0x00});
  EXPECT_EQ(messages, (std::vector<json>{{{"kind", "connected"}, {"name", "Mi RC"}},
                                         {{"kind", "disconnected"}},
                                         {{"kind", "error"}, {"message", "遥控器控制通道不可用"}}}));
}

}  // namespace
}  // namespace xiaomi_remote::testing
