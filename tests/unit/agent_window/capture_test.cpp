#include "agent_window/capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desktop_updates/base64.hpp"
#include "framework/testing/testing_backend.hpp"

using framework::Json;
using framework::SnapshotResult;
using framework::testing::FakeSnapshotScript;
using framework::testing::Harness;
using framework::testing::test_context;
using Status = framework::SnapshotResult::Status;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> png_of_size(std::size_t n) {
  std::vector<std::uint8_t> png(n);
  for (std::size_t i = 0; i < n; ++i) png[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return png;
}

class Capture : public ::testing::Test {
 protected:
  Harness h{framework::Builder{}, test_context()};

  framework::Window window() { return *h.handle().get_window("main"); }
  void script(FakeSnapshotScript s) {
    h.on_main([&] { h.backend().window("main")->webview().snapshot = std::move(s); });
  }
  static FakeSnapshotScript answering(std::vector<std::uint8_t> png) {
    FakeSnapshotScript s;
    s.result = SnapshotResult{Status::Ok, std::move(png)};
    return s;
  }
};

}  // namespace

TEST_F(Capture, AnswersBase64PngWithItsMimeType) {
  const auto png = png_of_size(1000);
  script(answering(png));
  auto answer = agent_window::capture_agent_window(window());
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string data = (*answer)["data"];
  EXPECT_EQ(answer->dump(), R"({"data":")" + data + R"(","mimeType":"image/png"})");
  auto decoded = desktop_updates::base64_decode(data);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, png);
  EXPECT_EQ(h.recorder().with_prefix("webview.take_snapshot"), std::vector<std::string>{"webview.take_snapshot 1440"});
}

TEST_F(Capture, SizeCapIsTwoMillionBytes) {
  script(answering(png_of_size(2'000'000)));
  auto at_cap = agent_window::capture_agent_window(window());
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  EXPECT_EQ(desktop_updates::base64_decode((*at_cap)["data"].get<std::string>())->size(), 2'000'000u);

  script(answering(png_of_size(2'000'001)));
  auto over = agent_window::capture_agent_window(window());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "截图过大，请缩小窗口后重试");
}

TEST_F(Capture, EachFailedStepHasItsText) {
  const std::vector<std::pair<Status, std::string>> cases = {
      {Status::Failed, "客户端截图失败"},
      {Status::NoImageData, "截图图像不可用"},
      {Status::NoBitmap, "截图转换失败"},
      {Status::EncodeFailed, "截图编码失败"},
  };
  for (const auto& [status, text] : cases) {
    FakeSnapshotScript s;
    s.result = SnapshotResult{status, {}};
    script(s);
    auto answer = agent_window::capture_agent_window(window());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), text);
  }
}

TEST_F(Capture, OnlyTheFirstCompletionCounts) {
  FakeSnapshotScript s = answering(png_of_size(10));
  s.second = SnapshotResult{Status::Ok, png_of_size(20)};
  script(s);
  auto answer = agent_window::capture_agent_window(window());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(desktop_updates::base64_decode((*answer)["data"].get<std::string>())->size(), 10u);

  s.result = SnapshotResult{Status::Failed, {}};
  script(s);
  auto failed_first = agent_window::capture_agent_window(window());
  ASSERT_FALSE(failed_first.ok());
  EXPECT_EQ(failed_first.error(), "客户端截图失败");
}

TEST_F(Capture, DroppedCompletionIsIncomplete) {
  FakeSnapshotScript s;
  s.drop = true;
  script(s);
  auto answer = agent_window::capture_agent_window(window());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "截图未完成");
}

TEST_F(Capture, SnapshotThatNeverCompletesTimesOut) {
  FakeSnapshotScript s;
  s.never = true;
  script(s);
  auto answer = agent_window::capture_agent_window(window());  // the real four seconds
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "截图等待超时");
}

TEST_F(Capture, LateResultChangesNothing) {
  FakeSnapshotScript late = answering(png_of_size(30));
  late.delay = 300ms;
  script(late);
  auto answer = agent_window::capture_agent_window(window(), 50ms);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "截图等待超时");

  // The next capture gets its own result, before and after the late one lands.
  script(answering(png_of_size(40)));
  auto next = agent_window::capture_agent_window(window());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(desktop_updates::base64_decode((*next)["data"].get<std::string>())->size(), 40u);
  std::this_thread::sleep_for(400ms);
  h.on_main([] {});  // the late completion has run on the main loop by now
  auto after = agent_window::capture_agent_window(window());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(desktop_updates::base64_decode((*after)["data"].get<std::string>())->size(), 40u);
}

TEST_F(Capture, UnreachableWebViewIsUnavailable) {
  h.on_main([&] { h.backend().window("main")->webview_gone = true; });
  auto gone = agent_window::capture_agent_window(window());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "客户端截图暂不可用");
  h.on_main([&] { h.backend().window("main")->webview_gone = false; });

  auto w = window();
  h.stop();  // the loop refuses further work
  auto ended = agent_window::capture_agent_window(w);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), "客户端截图暂不可用");
}

TEST_F(Capture, ConcurrentCapturesEachGetTheirAnswer) {
  script(answering(png_of_size(64)));
  std::vector<std::thread> threads;
  std::vector<std::string> answers(6);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      auto a = agent_window::capture_agent_window(window());
      answers[i] = a.ok() ? a->dump() : a.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_NE(answers[0].find("\"mimeType\":\"image/png\""), std::string::npos);
}

TEST(CaptureBlock, DeliversOnceAndDropsForAGoneReceiver) {
  auto [sender, receiver] = agent_window::CaptureChannel::channel();
  auto block = agent_window::capture_completion_block(std::move(sender));
  block(SnapshotResult{Status::NoBitmap, {}});
  block(SnapshotResult{Status::Ok, {1, 2, 3}});
  auto [status, value] = receiver.recv_for(0ms);
  ASSERT_EQ(status, agent_window::CaptureChannel::Status::Value);
  EXPECT_EQ(value->error(), "截图转换失败");

  std::optional<agent_window::CaptureChannel::Receiver> gone;
  auto [s2, r2] = agent_window::CaptureChannel::channel();
  gone.emplace(std::move(r2));
  auto late = agent_window::capture_completion_block(std::move(s2));
  gone.reset();
  late(SnapshotResult{Status::Ok, {1}});  // silently dropped
}

TEST(CaptureBlock, DefaultWebViewHasNoImage) {
  struct Bare : framework::NativeWebView {
    framework::Result<void> set_feature(std::string_view, bool) override { return {}; }
  } view;
  auto [sender, receiver] = agent_window::CaptureChannel::channel();
  agent_window::capture(view, std::move(sender));
  auto [status, value] = receiver.recv_for(0ms);
  ASSERT_EQ(status, agent_window::CaptureChannel::Status::Value);
  EXPECT_EQ(value->error(), "客户端截图失败");
}
