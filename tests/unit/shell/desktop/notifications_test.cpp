#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

TEST(DesktopNotify, HandsTitleAndOptionalBodyToThePluginUnchanged) {
  auto h = desktop_test::start_shell();
  auto& fake = h->backend().fake_notifications();

  auto with_body = h->invoke("desktop_notify", R"({"title":" 行情提醒 ","body":"第一行\n第二行"})");
  EXPECT_TRUE(with_body.ok) << with_body.body;
  EXPECT_EQ(with_body.body, "null");
  auto without_body = h->invoke("desktop_notify", R"({"title":""})");
  EXPECT_TRUE(without_body.ok) << without_body.body;
  auto null_body = h->invoke("desktop_notify", R"({"title":"t","body":null})");
  EXPECT_TRUE(null_body.ok) << null_body.body;

  auto shown = fake.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, " 行情提醒 ");
  EXPECT_EQ(shown[0].body, std::optional<std::string>("第一行\n第二行"));
  EXPECT_EQ(shown[1].title, "");
  EXPECT_EQ(shown[1].body, std::nullopt);
  EXPECT_EQ(shown[2].body, std::nullopt);
}

TEST(DesktopNotify, AnswersThePluginsErrorText) {
  auto h = desktop_test::start_shell();
  const std::string error = "The name org.freedesktop.Notifications was not provided by any .service files";
  h->backend().fake_notifications().fail_with(error);
  auto answer = h->invoke("desktop_notify", R"({"title":"t","body":"b"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, error);
}

TEST(DesktopNotify, AnswersWhatTheServiceAnsweredOnlyOnceItHas) {
  struct Case {
    const char* name;
    base::Result<void> service;
    bool ok;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"taken", {}, true, "null"},
      {"refused", base::err("通知已被系统关闭"), false, "通知已被系统关闭"},
      {"timed out", base::err("Timeout was reached"), false, "Timeout was reached"},
  };
  for (const auto& c : cases) {
    auto h = desktop_test::start_shell();
    auto& fake = h->backend().fake_notifications();
    fake.hold();
    auto notified = std::async(std::launch::async, [&h] { return h->invoke("desktop_notify", R"({"title":"t"})"); });
    ASSERT_TRUE(fake.wait_held(1, std::chrono::seconds(20))) << c.name;
    // The main thread serves other calls while the service has the notification, and
    // the page has no answer before the service's.
    auto other = h->invoke("desktop_notification_permission", R"({"request":true})");
    EXPECT_TRUE(other.ok) << c.name;
    EXPECT_EQ(notified.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.name;
    fake.answer_held(c.service);
    auto answer = notified.get();
    EXPECT_EQ(answer.ok, c.ok) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
}

TEST(DesktopNotify, CallSettlesWhenThePluginLetsGoOfIt) {
  auto h = desktop_test::start_shell();
  auto& fake = h->backend().fake_notifications();
  fake.hold();
  auto notified = std::async(std::launch::async, [&h] { return h->invoke("desktop_notify", R"({"title":"t"})"); });
  ASSERT_TRUE(fake.wait_held(1, std::chrono::seconds(20)));
  fake.drop_held();
  auto answer = notified.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.body, "<no answer>");
}

TEST(DesktopNotify, MissingTitleNeverReachesThePlugin) {
  auto h = desktop_test::start_shell();
  auto answer = h->invoke("desktop_notify", R"({"body":"b"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.body.find("title"), std::string::npos) << answer.body;
  EXPECT_TRUE(h->recorder().with_prefix("notify").empty());
}

TEST(DesktopNotificationPermission, IsGrantedWhateverThePageAsks) {
  auto h = desktop_test::start_shell();
  for (const char* payload : {R"({"request":true})", R"({"request":false})"}) {
    auto answer = h->invoke("desktop_notification_permission", payload);
    EXPECT_TRUE(answer.ok) << payload;
    EXPECT_EQ(answer.body, "\"granted\"") << payload;
  }
  EXPECT_TRUE(h->recorder().with_prefix("notify").empty());
}

}  // namespace
