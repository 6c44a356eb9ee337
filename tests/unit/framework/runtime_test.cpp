#include <gtest/gtest.h>

#include <future>

#include "framework/runtime.hpp"

using namespace std::chrono_literals;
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
