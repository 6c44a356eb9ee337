// Notifications against a notification service on a private session bus: python-dbusmock's
// notification daemon (as it comes, or told to refuse or to crash), or a service that takes
// calls and never answers them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "framework/gtk/notifications.hpp"
#include "glib/glib.hpp"
#include "private_bus.hpp"

namespace {

using framework::Notification;
using framework::gtk::kMaxBodyCodePoints;
using framework::gtk::kMaxTitleCodePoints;
using framework::gtk::notification_text;
using test_support::await;
using test_support::spawn;
using test_support::start_private_bus;
using test_support::stop;

constexpr const char* kName = "org.freedesktop.Notifications";

std::size_t code_points(const std::string& s) { return static_cast<std::size_t>(g_utf8_strlen(s.c_str(), -1)); }

std::string ends(const std::string& s) { return s.substr(s.size() - 3); }

struct Call {
  std::string method;
  std::string summary;
  std::string body;
};

// What one notification's completion heard, and how often it was called.
struct Heard {
  std::optional<base::Result<void>> answer;
  int calls = 0;
};

std::shared_ptr<Heard> show(framework::Notifications& notifications, const Notification& notification) {
  auto heard = std::make_shared<Heard>();
  notifications.show(notification, [heard](base::Result<void> answer) {
    heard->answer = std::move(answer);
    ++heard->calls;
  });
  return heard;
}

// The answers come on the main context, which only the test iterates.
const base::Result<void>& await_answer(const Heard& heard) {
  await([&] { return heard.answer.has_value(); });
  return *heard.answer;
}

class Service : public ::testing::Test {
 public:
  // A bus of its own that starts no services: the machine's own notification daemon,
  // installed to be started on demand, must not answer in place of the test's.
  static void SetUpTestSuite() {
    const auto bus = start_private_bus();
    bus_pid = bus.pid;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  }
  static void TearDownTestSuite() { stop(bus_pid); }

  void SetUp() override {
    glib::UniquePtr<GError> error;
    control = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
    ASSERT_TRUE(control) << error->message;
    watch = g_bus_watch_name_on_connection(
        control.get(), kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<Service*>(data)->owned = true; },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Service*>(data)->owned = false; }, this,
        nullptr);
    // What the services tell of each call: dbusmock's MethodCalled, the silent one's Taken.
    subscription = g_dbus_connection_signal_subscribe(
        control.get(), nullptr, nullptr, nullptr, "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
           gpointer data) {
          auto* self = static_cast<Service*>(data);
          const std::string_view name = signal;
          if (name != "MethodCalled" && name != "Taken") return;
          glib::UniquePtr<GVariant> method(g_variant_get_child_value(params, 0));
          Call call{g_variant_get_string(method.get(), nullptr), {}, {}};
          if (name == "MethodCalled" && call.method == "Notify") {
            glib::UniquePtr<GVariant> args(g_variant_get_child_value(params, 1));
            auto text = [&](gsize i) {
              glib::UniquePtr<GVariant> boxed(g_variant_get_child_value(args.get(), i));
              glib::UniquePtr<GVariant> value(g_variant_get_variant(boxed.get()));
              return std::string(g_variant_get_string(value.get(), nullptr));
            };
            call.summary = text(3);
            call.body = text(4);
          }
          self->calls.push_back(call);
        },
        this, nullptr);
  }

  void TearDown() override {
    stop_service();
    g_dbus_connection_signal_unsubscribe(control.get(), subscription);
    g_bus_unwatch_name(watch);
  }

  void start_service(std::vector<std::string> argv) {
    service_pid = spawn(std::move(argv), nullptr, true);
    await([this] { return owned; });
  }
  void start_mock(const std::string& capabilities) {
    start_service({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                   R"({"capabilities": ")" + capabilities + R"("})"});
  }
  // The mock answers Notify by running `code` from now on.
  void replace_notify(const std::string& code) {
    glib::UniquePtr<GError> error;
    glib::UniquePtr<GVariant> reply(g_dbus_connection_call_sync(
        control.get(), kName, "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "AddMethod",
        g_variant_new("(sssss)", "", "Notify", "susssasa{sv}i", "u", code.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, glib::out(error)));
    ASSERT_TRUE(reply) << error->message;
  }
  void stop_service() {
    stop(service_pid);
    service_pid = 0;
    await([this] { return !owned; });
    calls.clear();
  }
  const Call& await_call(const std::string& method, std::size_t nth = 0) {
    auto found = [&]() -> const Call* {
      std::size_t seen = 0;
      for (const auto& c : calls) {
        if (c.method == method && seen++ == nth) return &c;
      }
      return nullptr;
    };
    await([&] { return found() != nullptr; });
    return *found();
  }

  static inline GPid bus_pid = 0;
  glib::RefPtr<GDBusConnection> control;
  guint watch = 0;
  guint subscription = 0;
  bool owned = false;
  GPid service_pid = 0;
  std::vector<Call> calls;
};

}  // namespace

TEST(NotificationText, IsWhatThePageSentAsTextTheServiceShows) {
  const std::string nul("a\0b", 3);
  const std::string two_nuls("\0x\0", 3);
  struct Case {
    const char* name;
    std::string text;
    bool markup;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"plain text", "螺纹钢 触及 3500\n第二行", true, "螺纹钢 触及 3500\n第二行"},
      {"markup escaped", R"(<a href="x">R&D</a> <img src='file:///etc/passwd'>)", true,
       "&lt;a href=&quot;x&quot;&gt;R&amp;D&lt;/a&gt; &lt;img src=&apos;file:///etc/passwd&apos;&gt;"},
      {"entities stay text", "&amp; &lt;", true, "&amp;amp; &amp;lt;"},
      {"no markup: as sent", R"(<b>R&D</b>)", false, R"(<b>R&D</b>)"},
      {"NUL keeps what follows", nul, false,
       "a\xEF\xBF\xBD"
       "b"},
      {"NULs at both ends", two_nuls, true, "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"invalid UTF-8",
       "a\xFF\xC3"
       "b",
       false,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_text(c.text, kMaxBodyCodePoints, c.markup), c.sent) << c.name;
  }
}

TEST(NotificationText, LongTextIsCutAtACodePoint) {
  // Exactly at the cap nothing is cut.
  std::string at_cap;
  for (std::size_t i = 0; i < kMaxTitleCodePoints; ++i) at_cap += "螺";
  EXPECT_EQ(notification_text(at_cap, kMaxTitleCodePoints, false), at_cap);

  // One more, and the text ends in an ellipsis within the cap, on whole characters;
  // the markup that escaping adds does not count against it.
  for (const std::string& unit : {std::string("螺"), std::string("&"), std::string("😀"), std::string("a")}) {
    std::string longer;
    for (std::size_t i = 0; i < kMaxTitleCodePoints * 50; ++i) longer += unit;
    const std::string sent = notification_text(longer, kMaxTitleCodePoints, false);
    EXPECT_TRUE(g_utf8_validate(sent.data(), static_cast<gssize>(sent.size()), nullptr)) << unit;
    EXPECT_EQ(code_points(sent), kMaxTitleCodePoints) << unit;
    EXPECT_EQ(ends(sent), "…") << unit;
    EXPECT_EQ(sent.substr(0, unit.size()), unit);
    std::string escaped_after_the_cut;
    for (char ch : sent) escaped_after_the_cut += ch == '&' ? std::string("&amp;") : std::string(1, ch);
    EXPECT_EQ(notification_text(longer, kMaxTitleCodePoints, true), escaped_after_the_cut) << unit;
  }
}

TEST_F(Service, BodyIsEscapedOnlyWhereTheServiceReadsMarkup) {
  const std::string body = std::string(R"(<a href="https://x.example">点此</a> & <img src="file:///tmp/x.png">)") +
                           std::string("\0after", 6);
  for (const bool markup : {true, false}) {
    start_mock(markup ? "body body-markup" : "body");
    auto notifications = framework::gtk::make_notifications("Orvel test");
    auto heard = show(*notifications, Notification{"<b>R&D</b>", body});
    const auto& answer = await_answer(*heard);
    EXPECT_TRUE(answer) << answer.error();
    const Call& sent = await_call("Notify");
    EXPECT_EQ(sent.summary, "<b>R&D</b>");  // a summary is plain text for every service
    EXPECT_EQ(sent.body, notification_text(body, kMaxBodyCodePoints, markup)) << markup;
    EXPECT_NE(sent.body.find("after"), std::string::npos);
    stop_service();
  }
}

TEST_F(Service, TitleAloneAndLongTextsArriveAsTheServiceCanShowThem) {
  start_mock("body body-markup");
  auto notifications = framework::gtk::make_notifications("Orvel test");
  auto alone_heard = show(*notifications, Notification{"只有标题", std::nullopt});
  const std::string huge(8 << 20, 'x');
  auto cut_heard = show(*notifications, Notification{huge, huge});
  EXPECT_TRUE(await_answer(*alone_heard));
  EXPECT_TRUE(await_answer(*cut_heard));
  const Call& alone = await_call("Notify", 0);
  EXPECT_EQ(alone.summary, "只有标题");
  EXPECT_EQ(alone.body, "");
  const Call& cut = await_call("Notify", 1);
  EXPECT_EQ(code_points(cut.summary), kMaxTitleCodePoints);
  EXPECT_EQ(code_points(cut.body), kMaxBodyCodePoints);
}

// Each notification finds the bus and asks the service's capabilities on its own; the
// service still gets them in the order the page sent them.
TEST_F(Service, NotificationsReachTheServiceInTheOrderTheyWereShown) {
  start_mock("body");
  auto notifications = framework::gtk::make_notifications("Orvel test");
  constexpr std::size_t kCount = 24;
  std::vector<std::shared_ptr<Heard>> heard;
  for (std::size_t i = 0; i < kCount; ++i) {
    heard.push_back(show(*notifications, Notification{std::to_string(i), std::string(i % 3 == 0 ? 1 << 20 : 8, 'b')}));
  }
  for (const auto& h : heard) EXPECT_TRUE(await_answer(*h));
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(await_call("Notify", i).summary, std::to_string(i));
}

TEST_F(Service, RefusalOrCrashIsHeardAsTheServiceWordedIt) {
  struct Case {
    const char* name;
    std::string notify;  // what the service does with Notify
    std::string heard;
  };
  const std::vector<Case> cases = {
      {"refused",
       "raise dbus.exceptions.DBusException('通知已被系统关闭', name='org.freedesktop.Notifications.Error.Refused')",
       "通知已被系统关闭"},
      // The bus daemon answers for a service that ended while it held the call.
      {"crashed", "import os; os._exit(3)", "Message recipient disconnected from message bus without replying"},
  };
  for (const auto& c : cases) {
    start_mock("body body-markup");
    replace_notify(c.notify);
    auto notifications = framework::gtk::make_notifications("Orvel test");
    auto heard = show(*notifications, Notification{"t", "b"});
    const auto& answer = await_answer(*heard);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.heard) << c.name;
    stop_service();
    EXPECT_EQ(heard->calls, 1) << c.name;
  }
}

TEST_F(Service, ServiceThatNeverAnswersIsHeardAsTheTimeOut) {
  start_service({"/usr/bin/python3", ORVEL_SILENT_NOTIFICATION_SERVICE});
  auto notifications = framework::gtk::make_notifications("Orvel test");
  // Up to a bound, notifications go out and wait for the service; past it the service is
  // told nothing more and the completion hears so at once, instead of the shell
  // collecting calls without end.
  std::vector<std::shared_ptr<Heard>> waiting;
  for (std::size_t i = 0; i < framework::gtk::kMaxUnanswered; ++i) {
    waiting.push_back(show(*notifications, Notification{"t", "b"}));
    ASSERT_FALSE(waiting.back()->answer) << i;
  }
  auto refused = show(*notifications, Notification{"t", "b"});
  ASSERT_TRUE(refused->answer);
  ASSERT_FALSE(*refused->answer);
  EXPECT_EQ(refused->answer->error(), framework::gtk::kServiceNotAnswering);
  await_call("GetCapabilities", framework::gtk::kMaxUnanswered - 1);

  // Each one waiting hears the time-out once it has passed; the service that let it pass
  // is not sent the notification as well, which would keep the page waiting as long again.
  for (const auto& heard : waiting) {
    const auto& answer = await_answer(*heard);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Timeout was reached");
  }
  for (const auto& c : calls) EXPECT_NE(c.method, "Notify");
  // Answered, they wait no more: a new notification goes out again.
  auto later = show(*notifications, Notification{"t", "b"});
  EXPECT_FALSE(later->answer);
  await_call("GetCapabilities", framework::gtk::kMaxUnanswered);
  for (const auto& heard : waiting) EXPECT_EQ(heard->calls, 1);
  EXPECT_EQ(refused->calls, 1);
}

TEST_F(Service, NoServiceOnTheBusIsTheAnswer) {
  auto notifications = framework::gtk::make_notifications("Orvel test");
  auto absent = show(*notifications, Notification{"t", "b"});
  const auto& answer = await_answer(*absent);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find(kName), std::string::npos) << answer.error();
  // A service that appears later is found.
  start_mock("body");
  auto present = show(*notifications, Notification{"t", "b"});
  EXPECT_TRUE(await_answer(*present));
  EXPECT_EQ(await_call("Notify").summary, "t");
}

TEST_F(Service, GoingAwayLetsGoOfTheCompletionsStillWaiting) {
  start_service({"/usr/bin/python3", ORVEL_SILENT_NOTIFICATION_SERVICE});
  auto notifications = framework::gtk::make_notifications("Orvel test");
  bool released = false;
  auto guard = std::shared_ptr<void>(nullptr, [&released](void*) { released = true; });
  notifications->show(Notification{"t", "b"}, [guard](const base::Result<void>&) { ADD_FAILURE() << "answered"; });
  guard.reset();
  await_call("GetCapabilities");
  EXPECT_FALSE(released);
  // As at exit: the main loop that would carry the service's answer runs no more.
  notifications.reset();
  EXPECT_TRUE(released);
}
