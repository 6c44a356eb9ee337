#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"
#include "shell/desktop/external_links.hpp"
#include "shell/maker_config.hpp"

namespace {

using shell::external_url_allowed;

constexpr std::string_view kSupport = "help@desk.example";

struct Case {
  std::string text;
  bool allowed;
};

TEST(ExternalUrlAllowed, FollowsEveryRuleOfTheLinkPolicy) {
  const Case cases[] = {
      // web links: anything but credentials
      {"https://www.desk.example/help?q=1#top", true},
      {"http://127.0.0.1:8000/docs", true},
      {"HTTPS://WWW.Desk.Example/Path", true},
      {"https://@www.desk.example/", true},
      {"https://user@www.desk.example/", false},
      {"https://user:secret@www.desk.example/", false},
      {"https://:secret@www.desk.example/", false},
      {"https://%75ser@www.desk.example/", false},
      {"https://", false},
      {"not a url", false},
      {"", false},
      {"/relative/path", false},
      // other schemes
      {"file:///etc/passwd", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"tel:+861012345678", false},
      {"javascript:alert(1)", false},
      {"ftp://www.desk.example/", false},
      {"mailtox:help@desk.example", false},
      // mail to the support address
      {"mailto:help@desk.example", true},
      {"MAILTO:help@desk.example", true},
      {"mailto:help@desk.example?", true},
      {"mailto:help@desk.example?subject=%E5%8F%8D%E9%A6%88&body=line%0D%0Aline%0Aline", true},
      {"mailto:help@desk.example?body=a&subject=b", true},
      {"mailto:help@desk.example?subject=a+b&&body=", true},
      {"mailto:help@desk.example?%73ubject=x", true},
      {"mailto:help@desk.example?body=%00%7F%C2%85", true},
      // ... and nothing else
      {"mailto:other@desk.example", false},
      {"mailto:HELP@desk.example", false},
      {"mailto:help@DESK.example", false},
      {"mailto:help%40desk.example", false},
      {"mailto:%68elp@desk.example", false},
      {"mailto:help@desk.example,evil@else.example", false},
      {"mailto://help@desk.example", false},
      {"mailto:help@desk.example#", false},
      {"mailto:help@desk.example#x", false},
      {"mailto:help@desk.example?subject=a%0Ab", false},
      {"mailto:help@desk.example?subject=a%0Db", false},
      {"mailto:help@desk.example?subject=a%7Fb", false},
      {"mailto:help@desk.example?subject=a%C2%85b", false},
      {"mailto:help@desk.example?subject=a%C2%9Fb", false},
      {"mailto:help@desk.example?subject=a&subject=b", false},
      {"mailto:help@desk.example?body=a&body=b", false},
      {"mailto:help@desk.example?cc=evil@else.example", false},
      {"mailto:help@desk.example?Subject=x", false},
      {"mailto:help@desk.example?subject", true},
      {"mailto:help@desk.example?bcc", false},
      // raw control characters anywhere in a mail link, before any parsing
      {"mailto:help@desk.example\t", false},
      {"\tmailto:help@desk.example", false},
      {"mailto:help@desk.example?body=a\nb", false},
      {"mailto:help@desk.example?body=a\rb", false},
      {std::string("mailto:help@desk.example?body=a") + '\0', false},
      {"mailto:help@desk.example?body=a\x7f", false},
      {"mailto:help@desk.example?body=a\xc2\x85", false},
      {" mailto:help@desk.example ", true},
      {"mailto:help@desk.example?body=\xc2\xa0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(external_url_allowed(c.text, kSupport), c.allowed) << '"' << c.text << '"';
  }
}

TEST(OpenExternalUrl, OpensAllowedLinksExactlyAsThePageWroteThem) {
  auto h = desktop_test::start_shell();
  const std::string mail = "mailto:" + std::string(shell::maker::kSupportAddress) + "?subject=Hi&body=a%0Ab";
  const std::string web = "HTTPS://www.desk.example/a b/../c?x=1#y";
  for (const auto& link : {web, mail}) {
    auto answer = h->invoke("open_external_url", framework::Json{{"url", link}}.dump());
    EXPECT_TRUE(answer.ok) << link << ": " << answer.body;
    EXPECT_EQ(answer.body, "null");
  }
  EXPECT_EQ(h->backend().fake_url_opener().opened(), (std::vector<std::string>{web, mail}));
}

TEST(OpenExternalUrl, RefusedLinksNeverReachTheOpener) {
  auto h = desktop_test::start_shell();
  for (const char* link : {"file:///etc/passwd", "https://a:b@www.desk.example/", "mailto:someone@else.example"}) {
    auto answer = h->invoke("open_external_url", framework::Json{{"url", link}}.dump());
    EXPECT_FALSE(answer.ok) << link;
    EXPECT_EQ(answer.body, "external_url_forbidden") << link;
  }
  EXPECT_TRUE(h->recorder().with_prefix("open_url").empty());
}

TEST(OpenExternalUrl, AFailingOpenerAnswersOnlyTheFixedCode) {
  auto h = desktop_test::start_shell();
  h->backend().fake_url_opener().fail_with("Failed to find default application for URI scheme “https”");
  auto answer = h->invoke("open_external_url", R"({"url":"https://www.desk.example/"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "external_url_open_failed");
}

}  // namespace
