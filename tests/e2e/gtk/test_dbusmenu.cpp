// The tray's menu object exported on a private session bus, driven over D-Bus as a tray
// host (or any other program of the session) would drive it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "framework/gtk/dbusmenu.hpp"
#include "glib/glib.hpp"

namespace {

using Batch = std::vector<std::pair<int, std::string>>;

// One private bus is shared by the whole suite. Each test exports a fresh menu on its own server
// connection and calls it from a separate client connection, so every call crosses the bus.
class DbusMenuBus : public ::testing::Test {
 public:
  // This runs once per suite, before any SetUp, because connect() needs the bus address.
  static void SetUpTestSuite() {
    bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
  }
  // The bus is brought down before the adopted reference releases it at scope end, and the pointer
  // is cleared so nothing later reaches a freed bus.
  static void TearDownTestSuite() {
    g_test_dbus_down(bus);
    auto owned = glib::adopt(bus);
    bus = nullptr;
  }

  void SetUp() override {
    server = connect();
    client = connect();
    ASSERT_TRUE(server && client);
    // event_group sends its calls to this connection's unique name at /MenuBar, so this export
    // must succeed first.
    ASSERT_TRUE(menu.export_on(server.get(), "/MenuBar"));
  }

  static glib::RefPtr<GDBusConnection> connect() {
    glib::UniquePtr<GError> error;
    auto c = glib::adopt(
        g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, glib::out(error)));
    // A failure is only reported here; the null connection then fails SetUp's ASSERT_TRUE.
    EXPECT_TRUE(c) << (error ? error->message : "");
    return c;
  }

  // Sends the batch as one EventGroup call and runs the loop, which also serves the
  // menu, until the answer is in; returns the idErrors it carries.
  std::vector<int> event_group(const Batch& batch) {
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    // Only the id and the event name vary; each event's data is an empty string and its timestamp
    // is zero.
    for (const auto& [id, event] : batch) {
      g_variant_builder_add(&events, "(isvu)", id, event.c_str(), g_variant_new_string(""), 0u);
    }
    // An empty optional means no answer has arrived yet. A null pointer inside it means the call
    // failed, and call_error then holds the message.
    std::optional<glib::RefPtr<GVariant>> reply;
    auto done = glib::async([&reply, this](GObject* source, GAsyncResult* result) {
      glib::UniquePtr<GError> error;
      reply = glib::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, glib::out(error)));
      if (error) call_error = error->message;
    });
    g_dbus_connection_call(client.get(), g_dbus_connection_get_unique_name(server.get()), "/MenuBar",
                           "com.canonical.dbusmenu", "EventGroup", g_variant_new("(a(isvu))", &events),
                           G_VARIANT_TYPE("(ai)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done.function, done.data);
    while (!reply) g_main_context_iteration(nullptr, TRUE);
    // The handlers run right after the answer has gone out.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::vector<int> errors;
    // A failed call returns no ids; callers detect the failure through call_error.
    if (!*reply) return errors;
    glib::RefPtr<GVariant> list = glib::adopt(g_variant_get_child_value(reply->get(), 0));
    gsize n = 0;
    // The reply's first child is the ai array, and its gint32 ids are copied out in one step.
    const auto* ids = static_cast<const gint32*>(g_variant_get_fixed_array(list.get(), &n, sizeof(gint32)));
    errors.assign(ids, ids + n);
    return errors;
  }

  static inline GTestDBus* bus = nullptr;
  glib::RefPtr<GDBusConnection> server;
  glib::RefPtr<GDBusConnection> client;
  std::vector<std::string> clicked;
  std::string call_error;
  // Item ids 1 and 2 are tray-show and tray-quit, in that order. The callback records each id it
  // is handed.
  framework::gtk::DbusMenu menu{{{"tray-show", "显示 Orvel"}, {"tray-quit", "退出 Orvel"}},
                                [this](const std::string& id) { clicked.push_back(id); }};
};

// Ids 1 and 2 are the two items, 0 the root; any other id is unknown.
Batch flood() {
  Batch batch;
  // Indices 999, 1999, and so on give 200 clicks on the unknown id 7. The rest cycle on i % 3: i=0
  // clicks 2, i=1 clicks 1, i=2 hovers 1. So tray-quit is clicked first.
  for (int i = 0; i < 200000; ++i) {
    if (i % 1000 == 999) {
      batch.emplace_back(7, "clicked");
    } else if (i % 3 == 0) {
      batch.emplace_back(2, "clicked");
    } else if (i % 3 == 1) {
      batch.emplace_back(1, "clicked");
    } else {
      batch.emplace_back(1, "hovered");
    }
  }
  return batch;
}

TEST_F(DbusMenuBus, ABatchActsOncePerClickedItemAndNamesTheUnknownIds) {
  // Each clicked item acts once, in first-click order, and clicking root 0 does nothing. Every
  // event on an unknown id is named in batch order, whatever its kind, as in 9, -1, 9.
  const struct Case {
    const char* what;
    Batch batch;
    std::vector<std::string> clicked;
    std::vector<int> errors;
  } cases[] = {
      {"one click", {{1, "clicked"}}, {"tray-show"}, {}},
      {"both items, quit first", {{2, "clicked"}, {1, "clicked"}}, {"tray-quit", "tray-show"}, {}},
      {"the same item twice", {{1, "clicked"}, {1, "clicked"}}, {"tray-show"}, {}},
      {"no clicks, and the root", {{1, "hovered"}, {2, "opened"}, {0, "clicked"}}, {}, {}},
      {"unknown ids", {{9, "clicked"}, {1, "clicked"}, {-1, "clicked"}, {9, "hovered"}}, {"tray-show"}, {9, -1, 9}},
      {"200,000 events", flood(), {"tray-quit", "tray-show"}, std::vector<int>(200, 7)},
  };
  for (const auto& c : cases) {
    // Only clicked is reset between cases. call_error is never cleared, so one failed call also
    // shows in every later case.
    clicked.clear();
    EXPECT_EQ(event_group(c.batch), c.errors) << c.what;
    EXPECT_EQ(call_error, "") << c.what;
    EXPECT_EQ(clicked, c.clicked) << c.what;
  }
}

}  // namespace
