/*
 * Tests Runtime, which runs tasks on worker threads, blocking work on a separate pool with its own
 * thread cap, and delayed timers. Timers must fire while every worker is busy, and an exception
 * from any kind of task is reported on stderr while its thread goes on serving. Calling shutdown
 * from a timer makes after return 0 and releases pending timers without running them. Each wait is
 * bounded by kBound so that a missing task fails the test and does not hang it.
 */
#include "framework/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "held_workers.hpp"

using namespace std::chrono_literals;
using framework::Runtime;

namespace {

// Long enough that only a task that never comes reaches it.
constexpr auto kBound = 10s;

// Takes the future by value and waits up to kBound; returns true only if the value arrived in
// time.
bool ready(std::future<void> f) { return f.wait_for(kBound) == std::future_status::ready; }

}  // namespace

TEST(Runtime, RunsTasksTimersAndBlockingWork) {
  Runtime rt(2);
  std::promise<int> a, b, c;
  rt.spawn([&] { a.set_value(1); });
  rt.spawn_blocking([&] { b.set_value(2); });
  rt.after(10ms, [&] { c.set_value(3); });
  EXPECT_EQ(a.get_future().get(), 1);
  EXPECT_EQ(b.get_future().get(), 2);
  EXPECT_EQ(c.get_future().get(), 3);
}

TEST(Runtime, TimersFireWhileEveryWorkerIsHeld) {
  std::promise<void> fired;
  Runtime rt(2);
  // Every worker is kept occupied (all_held checks this), yet the timer must fire, so timer
  // callbacks do not wait for a free worker.
  test_support::HeldWorkers held(rt);
  ASSERT_TRUE(held.all_held());
  // after returns a nonzero id when it takes the timer; the shutdown test shows 0 for a refused
  // one.
  ASSERT_NE(rt.after(10ms, [&] { fired.set_value(); }), 0u);
  EXPECT_TRUE(ready(fired.get_future()));
}

TEST(Runtime, AThrowingTaskIsReportedAndItsThreadServesOn) {
  // One thread of each kind, so the task after a throwing one runs on the thread it threw on.
  Runtime rt(1, 1);
  // Each entry starts a task through one submission path and names the kind that appears in the
  // stderr message.
  struct Kind {
    std::string name;
    std::function<void(std::function<void()>)> start;
  };
  const Kind kinds[] = {
      {"worker", [&](std::function<void()> t) { rt.spawn(std::move(t)); }},
      {"worker", [&](std::function<void()> t) { ASSERT_TRUE(rt.spawner().spawn(std::move(t))); }},
      {"blocking", [&](std::function<void()> t) { rt.spawn_blocking(std::move(t)); }},
      {"timer", [&](std::function<void()> t) { ASSERT_NE(rt.after(0ms, std::move(t)), 0u); }},
  };
  // Two throwing tasks are followed by one that sets served. With a single thread per kind, served
  // only arrives if that thread survived both throws, and stderr is captured around all three.
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    testing::internal::CaptureStderr();
    // Held by shared_ptr so the task's own copy keeps the promise alive however late it runs.
    auto served = std::make_shared<std::promise<void>>();
    kind.start([] { throw std::runtime_error("disk on fire"); });
    // Throws something that is not a std::exception, which must produce the "unknown type"
    // message.
    kind.start([] { throw 42; });
    kind.start([served] { served->set_value(); });
    const bool later_task_ran = ready(served->get_future());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(later_task_ran);
    // The expected format is "runtime: a <kind> task failed: " followed by what() for a
    // std::exception.
    EXPECT_NE(err.find("runtime: a " + kind.name + " task failed: disk on fire\n"), std::string::npos) << err;
    EXPECT_NE(err.find("runtime: a " + kind.name + " task failed with an exception of unknown type\n"),
              std::string::npos)
        << err;
  }
}

TEST(Runtime, BlockingWorkPastTheCapQueuesUntilAThreadIsFree) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::promise<void> first, second, queued;
  std::atomic<bool> queued_ran{false};
  // One worker thread and at most two blocking threads, so the two held tasks fill the blocking
  // pool and the third has to queue.
  Runtime rt(1, 2);
  rt.spawn_blocking([&] {
    first.set_value();
    released.wait();
  });
  rt.spawn_blocking([&] {
    second.set_value();
    released.wait();
  });
  ASSERT_TRUE(ready(first.get_future()));
  ASSERT_TRUE(ready(second.get_future()));
  rt.spawn_blocking([&] {
    queued_ran = true;
    queued.set_value();
  });
  EXPECT_FALSE(queued_ran.load());  // both threads of the pool are held
  release.set_value();
  EXPECT_TRUE(ready(queued.get_future()));
}

TEST(Runtime, ATimerMayStopItsRuntimeWhichDropsPendingTimers) {
  auto pending = std::make_shared<int>(0);
  auto stopped = std::make_shared<std::promise<std::uint64_t>>();
  std::atomic<bool> pending_ran{false};
  Runtime rt(1);
  // pending is captured by value, so its use count shows whether the runtime still holds the
  // one-hour timer.
  ASSERT_NE(rt.after(1h, [pending, &pending_ran] { pending_ran = true; }), 0u);
  ASSERT_NE(rt.after(0ms,
                     [&rt, stopped] {
                       // shutdown is called from inside a timer callback, and the after call right
                       // after it must already be refused.
                       rt.shutdown();
                       stopped->set_value(rt.after(0ms, [] {}));
                     }),
            0u);
  auto after_stop = stopped->get_future();
  ASSERT_EQ(after_stop.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(after_stop.get(), 0u);    // a stopped runtime takes no timer
  EXPECT_EQ(pending.use_count(), 1);  // the pending timer was let go of...
  EXPECT_FALSE(pending_ran.load());   // ...without running
  EXPECT_EQ(rt.after(0ms, [] {}), 0u);
}
