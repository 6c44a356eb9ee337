#include "agent_window/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "framework/testing/testing_backend.hpp"
#include "text/base64.hpp"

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

// What one call's responder was told: every answer it was handed (the framework's
// responder passes on only the first), and where the first came from.
struct Told {
  std::mutex m;
  std::vector<std::string> answers;  // "ok <json>" or "error <text>"
  std::thread::id first_thread;
  std::promise<std::string> first;
};

// Holds nothing of the application: a snapshot the engine never completes keeps its
// responder for good, and with it whatever the sink holds.
framework::Responder recording_responder(const std::shared_ptr<Told>& told) {
  return framework::Responder([told](bool ok, std::string body) {
    std::lock_guard lock(told->m);
    told->answers.push_back((ok ? "ok " : "error ") + body);
    if (told->answers.size() == 1) {
      told->first_thread = std::this_thread::get_id();
      told->first.set_value(told->answers.front());
    }
  });
}

std::size_t answers_of(const std::shared_ptr<Told>& told) {
  std::lock_guard lock(told->m);
  return told->answers.size();
}

std::string error_text(std::string_view text) { return "error " + std::string(text); }

std::size_t png_size_in(const std::string& answer) {
  EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  if (answer.rfind("ok ", 0) != 0) return 0;
  auto png = text::base64_decode(Json::parse(answer.substr(3))["data"].get<std::string>());
  return png ? png->size() : 0;
}

framework::Builder managing_snapshots() {
  framework::Builder b;
  b.manage<agent_window::SnapshotsInFlight>();
  return b;
}

class Capture : public ::testing::Test {
 protected:
  Harness h{managing_snapshots(), test_context()};

  framework::Window window() { return *h.handle().get_window("main"); }
  void script(FakeSnapshotScript s) {
    h.on_main([&] { h.backend().window("main")->webview().snapshot = std::move(s); });
  }
  // Kept out of line: inlined, GCC 12 takes the script's default picture for uninitialised.
  [[gnu::noinline]] static FakeSnapshotScript answering(std::vector<std::uint8_t> png) {
    FakeSnapshotScript s;
    s.result = SnapshotResult{Status::Ok, std::move(png)};
    return s;
  }
  // Starts a capture as the command body does and returns what its responder hears.
  std::shared_ptr<Told> start(std::chrono::milliseconds timeout = agent_window::kCaptureTimeout) {
    auto told = std::make_shared<Told>();
    agent_window::capture_agent_window(h.handle(), window(), recording_responder(told), timeout);
    return told;
  }
  std::string capture(std::chrono::milliseconds timeout = agent_window::kCaptureTimeout) {
    auto told = start(timeout);
    auto first = told->first.get_future();
    if (first.wait_for(60s) != std::future_status::ready) return "<no answer>";
    return first.get();
  }
};

}  // namespace

TEST_F(Capture, AnswersBase64PngWithItsMimeTypeOffTheMainThread) {
  const auto png = png_of_size(1000);
  script(answering(png));
  auto told = start();
  const std::string answer = told->first.get_future().get();
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  const Json value = Json::parse(answer.substr(3));
  const std::string data = value["data"];
  EXPECT_EQ(answer, R"(ok {"data":")" + data + R"(","mimeType":"image/png"})");
  EXPECT_EQ(text::base64_decode(data), png);
  std::thread::id main_thread;
  h.on_main([&] { main_thread = std::this_thread::get_id(); });
  EXPECT_NE(told->first_thread, main_thread);  // the encoding does not run on the main thread
  EXPECT_EQ(h.recorder().with_prefix("webview.take_snapshot"), std::vector<std::string>{"webview.take_snapshot 1440"});
}

TEST_F(Capture, SizeCapIsTwoMillionBytes) {
  script(answering(png_of_size(2'000'000)));
  EXPECT_EQ(png_size_in(capture()), 2'000'000u);

  script(answering(png_of_size(2'000'001)));
  EXPECT_EQ(capture(), error_text("截图过大，请缩小窗口后重试"));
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
    EXPECT_EQ(capture(), error_text(text));
  }
}

TEST_F(Capture, OnlyTheFirstCompletionCounts) {
  FakeSnapshotScript s = answering(png_of_size(10));
  s.second = SnapshotResult{Status::Ok, png_of_size(20)};
  script(s);
  EXPECT_EQ(png_size_in(capture()), 10u);

  s.result = SnapshotResult{Status::Failed, {}};
  script(s);
  EXPECT_EQ(capture(), error_text("客户端截图失败"));
}

TEST_F(Capture, DroppedCompletionIsIncomplete) {
  FakeSnapshotScript s;
  s.drop = true;
  script(s);
  EXPECT_EQ(capture(), error_text("截图未完成"));
}

TEST_F(Capture, SnapshotThatNeverCompletesTimesOut) {
  FakeSnapshotScript s;
  s.never = true;
  script(s);
  EXPECT_EQ(capture(), error_text("截图等待超时"));  // the real four seconds
}

TEST_F(Capture, LateSnapshotAfterTheTimeOutIsDropped) {
  FakeSnapshotScript late;
  late.never = true;
  script(late);
  auto told = start(50ms);
  EXPECT_EQ(told->first.get_future().get(), error_text("截图等待超时"));

  // The engine completes after all; the call has had its answer and hears nothing more.
  h.on_main([&] { h.backend().window("main")->webview().complete_held({Status::Ok, png_of_size(30)}); });
  EXPECT_EQ(answers_of(told), 1u);

  // The next capture gets its own result.
  script(answering(png_of_size(40)));
  EXPECT_EQ(png_size_in(capture()), 40u);
}

TEST_F(Capture, UnreachableWebViewIsUnavailable) {
  h.on_main([&] { h.backend().window("main")->webview_gone = true; });
  auto gone = start();
  EXPECT_EQ(gone->first.get_future().get(), error_text("客户端截图暂不可用"));
  h.on_main([&] { h.backend().window("main")->webview_gone = false; });

  auto w = window();
  h.stop();  // the loop refuses further work
  auto told = std::make_shared<Told>();
  agent_window::capture_agent_window(h.handle(), w, recording_responder(told));
  EXPECT_EQ(told->first.get_future().get(), error_text("客户端截图暂不可用"));
  EXPECT_EQ(answers_of(gone), 1u);
  EXPECT_EQ(answers_of(told), 1u);
}

TEST_F(Capture, ConcurrentCapturesEachGetTheirAnswer) {
  script(answering(png_of_size(64)));
  std::vector<std::thread> threads;
  std::vector<std::string> answers(6);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = capture(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(png_size_in(a), 64u);
}

TEST_F(Capture, PendingCapturesHoldNoWorker) {
  FakeSnapshotScript s;
  s.never = true;
  script(s);
  // More captures than the runtime has workers, each started from a worker as a page
  // command on the runtime would be, all waiting on a snapshot that does not come.
  const unsigned count = 2 * std::max(4u, std::thread::hardware_concurrency()) + 1;
  std::vector<std::shared_ptr<Told>> pending(count);
  std::vector<std::promise<void>> started(count);
  auto app = h.handle();
  auto w = window();
  for (unsigned i = 0; i < count; ++i) {
    pending[i] = std::make_shared<Told>();
    app.runtime().spawn([&, i, app, w] {
      agent_window::capture_agent_window(app, w, recording_responder(pending[i]), 1h);
      started[i].set_value();
    });
  }
  for (auto& s : started) ASSERT_EQ(s.get_future().wait_for(60s), std::future_status::ready);
  // A plain task still finds a worker while every capture waits.
  std::promise<void> plain;
  app.runtime().spawn([&] { plain.set_value(); });
  ASSERT_EQ(plain.get_future().wait_for(60s), std::future_status::ready);
  for (const auto& p : pending) EXPECT_EQ(answers_of(p), 0u);

  // When the engine answers at last, each waiting capture gets its picture.
  h.on_main([&] { h.backend().window("main")->webview().complete_held({Status::Ok, png_of_size(16)}); });
  for (const auto& p : pending) EXPECT_EQ(png_size_in(p->first.get_future().get()), 16u);
}

TEST_F(Capture, CapturesArrivingDuringASnapshotShareItWhateverItsEnd) {
  using framework::testing::FakeWebView;
  struct Case {
    const char* name;
    std::function<void(FakeWebView&)> end;
    std::string expected;  // empty: the shared picture
  };
  const auto picture = png_of_size(24);
  const std::vector<Case> cases = {
      {"picture",
       [&](FakeWebView& v) {
         v.complete_held({Status::Ok, picture});
       },
       ""},
      {"engine error",
       [](FakeWebView& v) {
         v.complete_held({Status::Failed, {}});
       },
       error_text("客户端截图失败")},
      {"too large",
       [](FakeWebView& v) {
         v.complete_held({Status::Ok, png_of_size(2'000'001)});
       },
       error_text("截图过大，请缩小窗口后重试")},
      {"dropped (page replaced)", [](FakeWebView& v) { v.drop_held(); }, error_text("截图未完成")},
  };
  FakeSnapshotScript never;
  never.never = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(never);
    h.recorder().clear();
    std::vector<std::shared_ptr<Told>> flood;
    for (int i = 0; i < 200; ++i) flood.push_back(start(1h));
    h.on_main([] {});  // every capture has reached the main thread
    EXPECT_EQ(h.recorder().with_prefix("webview.take_snapshot").size(), 1u);

    h.on_main([&] { c.end(h.backend().window("main")->webview()); });
    for (const auto& told : flood) {
      const std::string answer = told->first.get_future().get();
      if (c.expected.empty()) {
        EXPECT_EQ(png_size_in(answer), picture.size());
      } else {
        EXPECT_EQ(answer, c.expected);
      }
    }
    // The snapshot is over: the next capture asks the engine anew.
    script(answering(png_of_size(8)));
    EXPECT_EQ(png_size_in(capture()), 8u);
    EXPECT_EQ(h.recorder().with_prefix("webview.take_snapshot").size(), 2u);
    for (const auto& told : flood) EXPECT_EQ(answers_of(told), 1u);
  }
}

TEST_F(Capture, CaptureAnsweredByItsTimeOutAsksTheEngineNothing) {
  // The main thread is busy while the capture's time-out passes.
  std::promise<void> release;
  std::shared_future<void> busy = release.get_future().share();
  ASSERT_TRUE(h.backend().post_main([busy] { busy.wait(); }));
  auto told = start(20ms);
  EXPECT_EQ(told->first.get_future().get(), error_text("截图等待超时"));
  release.set_value();
  h.on_main([] {});
  EXPECT_TRUE(h.recorder().with_prefix("webview.take_snapshot").empty());
  EXPECT_EQ(answers_of(told), 1u);
}

TEST_F(Capture, SnapshotEveryCaptureGaveUpOnIsNotJoined) {
  FakeSnapshotScript never;
  never.never = true;
  script(never);
  auto first = start(20ms);
  EXPECT_EQ(first->first.get_future().get(), error_text("截图等待超时"));
  // The engine has not answered the first snapshot and may never do so: a later capture
  // asks again rather than wait on it.
  auto second = start(1h);
  h.on_main([] {});
  EXPECT_EQ(h.recorder().with_prefix("webview.take_snapshot").size(), 2u);

  // A capture that joins while one still waits shares its snapshot.
  auto third = start(1h);
  h.on_main([] {});
  EXPECT_EQ(h.recorder().with_prefix("webview.take_snapshot").size(), 2u);
  h.on_main([&] { h.backend().window("main")->webview().complete_held({Status::Ok, png_of_size(12)}); });
  EXPECT_EQ(png_size_in(second->first.get_future().get()), 12u);
  EXPECT_EQ(png_size_in(third->first.get_future().get()), 12u);
  EXPECT_EQ(answers_of(first), 1u);
}

TEST_F(Capture, SnapshotAskedATimeOutAgoIsNotJoined) {
  FakeSnapshotScript never;
  never.never = true;
  script(never);
  auto waiting = start(1h);
  h.on_main([] {});
  // Joins the snapshot just asked and times out with the full time-out, so when it has
  // answered that snapshot was asked at least a time-out ago.
  auto measure = start(agent_window::kCaptureTimeout);
  EXPECT_EQ(measure->first.get_future().get(), error_text("截图等待超时"));
  auto later = start(1h);
  h.on_main([] {});
  EXPECT_EQ(h.recorder().with_prefix("webview.take_snapshot").size(), 2u);
  h.on_main([&] { h.backend().window("main")->webview().complete_held({Status::Ok, png_of_size(5)}); });
  EXPECT_EQ(png_size_in(waiting->first.get_future().get()), 5u);
  EXPECT_EQ(png_size_in(later->first.get_future().get()), 5u);
}

TEST(CaptureBlock, DeliversOnceAndAnswersNotCompletedWhenDroppedUncalled) {
  framework::Runtime runtime(1);
  auto told = std::make_shared<Told>();
  {
    auto block = agent_window::capture_completion_block(
        std::make_shared<agent_window::CaptureAnswer>(recording_responder(told), runtime.spawner()));
    block(SnapshotResult{Status::NoBitmap, {}});
    block(SnapshotResult{Status::Ok, {1, 2, 3}});
  }
  EXPECT_EQ(told->first.get_future().get(), error_text("截图转换失败"));
  EXPECT_EQ(answers_of(told), 1u);

  auto dropped = std::make_shared<Told>();
  (void)agent_window::capture_completion_block(
      std::make_shared<agent_window::CaptureAnswer>(recording_responder(dropped), runtime.spawner()));
  EXPECT_EQ(dropped->first.get_future().get(), error_text("截图未完成"));
}

TEST(CaptureBlock, PictureAfterTheRuntimeStoppedIsNotLeftUnanswered) {
  auto told = std::make_shared<Told>();
  framework::Runtime::Spawner gone;
  {
    framework::Runtime runtime(1);
    gone = runtime.spawner();
  }
  agent_window::CaptureAnswer answer(recording_responder(told), gone);
  EXPECT_TRUE(answer.deliver(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(answer.deliver(base::err(std::string("late"))));
  EXPECT_EQ(told->first.get_future().get(), error_text("截图未完成"));
}

TEST(CaptureBlock, DefaultWebViewHasNoImage) {
  struct Bare : framework::NativeWebView {
    base::Result<void> set_feature(std::string_view, bool) override { return {}; }
  } view;
  auto told = std::make_shared<Told>();
  view.take_snapshot(agent_window::kSnapshotWidth,
                     agent_window::capture_completion_block(std::make_shared<agent_window::CaptureAnswer>(
                         recording_responder(told), framework::Runtime::Spawner{})));
  EXPECT_EQ(told->first.get_future().get(), error_text("客户端截图失败"));
}
