// The credential commands and the capture as the page reaches them: through the
// shell's dispatcher, its bodies and the framework's answer encoding.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_window/capture.hpp"
#include "framework/testing/testing_backend.hpp"
#include "private_home.hpp"
#include "shell/credentials/cloud_session.hpp"
#include "shell/maker_config.hpp"
#include "shell_commands.hpp"
#include "text/base64.hpp"
#include "wipe_log.hpp"

namespace fs = std::filesystem;
using framework::Json;
using framework::testing::Harness;
using namespace credentials_test;

namespace {

// Each test gets a harness built over the private home that PrivateHome prepares, with the page
// commands routed and SnapshotsInFlight registered as managed state. The base SetUp runs before
// the harness is built, and TearDown drops the harness before the base teardown, so the harness
// never outlives that home.
class PageCommands : public PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    framework::Builder b;
    b.manage<agent_window::SnapshotsInFlight>();
    test_support::route_page_commands(b);
    h = std::make_unique<Harness>(std::move(b), framework::testing::test_context());
  }
  void TearDown() override {
    h.reset();
    PrivateHome::TearDown();
  }
  std::unique_ptr<Harness> h;
};

// Body for save_cloud_connection: the maker config's cloud runtime endpoint as url, plus the given
// token.
std::string save_payload(const std::string& token) {
  return Json{{"url", std::string(shell::maker::kCloudRuntimeEndpoint)}, {"token", token}}.dump();
}

}  // namespace

// With nothing stored, load answers the text "null"; a save makes load return the token, and clear
// makes load answer "null" again. A token with only one dot is refused.
TEST_F(PageCommands, CloudSessionRoundTrip) {
  EXPECT_EQ(h->invoke("load_cloud_connection").body, "null");
  auto saved = h->invoke("save_cloud_connection", save_payload("v1.abc.def"));
  ASSERT_TRUE(saved.ok) << saved.body;
  EXPECT_EQ(saved.body, "null");
  auto loaded = h->invoke("load_cloud_connection");
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(Json::parse(loaded.body)["token"], "v1.abc.def");
  EXPECT_EQ(h->invoke("clear_cloud_connection").body, "null");
  EXPECT_EQ(h->invoke("load_cloud_connection").body, "null");

  auto refused = h->invoke("save_cloud_connection", save_payload("v1.abc"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "cloud_session_invalid");  // the bare text
}

// Rebuilds the harness with a CloudSessionWiper that records into a shared WipeLog, so each buffer
// wipe the save path performs can be inspected. The token is "v1." plus 150 'k' plus ".z", 155
// bytes; a wipe entry covering exactly that length and left all zero must appear both when it is
// saved and when the 156-byte copy with a trailing space is refused.
TEST_F(PageCommands, DecodedTokenIsWipedAfterTheBody) {
  const std::string token = "v1." + std::string(150, 'k') + ".z";
  auto wipes = std::make_shared<WipeLog>();
  h.reset();
  framework::Builder b;
  b.manage<shell::CloudSessionWiper>(shell::CloudSessionWiper{wipes});
  test_support::route_page_commands(b);
  h = std::make_unique<Harness>(std::move(b), framework::testing::test_context());
  for (const auto& t : {token, token + " "}) {  // saved, then refused
    // Cleared on each pass so wipes from the earlier save cannot satisfy this pass's check.
    wipes->clear();
    (void)h->invoke("save_cloud_connection", save_payload(t));
    const auto entries = wipes->entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const WipeLog::Entry& e) {
      return e.used == t.size() && e.all_zero;
    })) << t.size();
  }
}

// Repeated info calls must answer byte-for-byte the same body. The capture answers base64 PNG
// data, and the recorder must hold exactly one snapshot call.
TEST_F(PageCommands, AgentConnectionInfoAndCapture) {
  auto info = h->invoke("agent_connection_info");
  ASSERT_TRUE(info.ok) << info.body;
  auto value = Json::parse(info.body);
  EXPECT_EQ(value["version"], "1.9.8");
  EXPECT_EQ(value["nativeCapture"], true);
  EXPECT_EQ(h->invoke("agent_connection_info").body, info.body);

  auto capture = h->invoke("capture_agent_window");
  ASSERT_TRUE(capture.ok) << capture.body;
  auto shot = Json::parse(capture.body);
  EXPECT_EQ(shot["mimeType"], "image/png");
  auto png = text::base64_decode(shot["data"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->size(), 8u);  // the fake web view's PNG signature
  EXPECT_EQ(h->recorder().with_prefix("webview.take_snapshot"), std::vector<std::string>{"webview.take_snapshot 1440"});
}
