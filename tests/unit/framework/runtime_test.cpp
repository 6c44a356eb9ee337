#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "framework/runtime.hpp"

using namespace std::chrono_literals;
using framework::Oneshot;
using framework::Runtime;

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

TEST(Runtime, CancelledTimerNeverRuns) {
  Runtime rt(1);
  std::atomic<bool> ran{false};
  auto id = rt.after(50ms, [&] { ran = true; });
  rt.cancel(id);
  std::promise<void> later;
  rt.after(100ms, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_FALSE(ran);
}

TEST(Oneshot, DeliversOnceAndReportsClosedOrTimeout) {
  {
    auto [tx, rx] = Oneshot<int>::channel();
    EXPECT_TRUE(tx.send(5));
    EXPECT_FALSE(tx.send(6));
    auto [st, v] = rx.recv_for(1s);
    EXPECT_EQ(st, Oneshot<int>::Status::Value);
    EXPECT_EQ(*v, 5);
  }
  {
    auto [tx, rx] = Oneshot<int>::channel();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.recv_for(1s).first, Oneshot<int>::Status::Closed);
  }
  {
    auto [tx, rx] = Oneshot<int>::channel();
    EXPECT_EQ(rx.recv_for(10ms).first, Oneshot<int>::Status::Timeout);
  }
  {
    auto [tx, rx] = Oneshot<int>::channel();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));  // nobody listens any more
  }
}
