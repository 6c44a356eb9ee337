/*
 * Checks that glib::connect, glib::idle_add and glib::async turn C++ lambdas into GLib callbacks
 * that run the expected number of times. It also checks that the captured state is freed when the
 * handler, source or task is done. Each test moves a shared token into the lambda and watches it
 * through a weak_ptr; expiry shows the captures were destroyed.
 */
#include "glib/closure.hpp"
#include "glib/ref_ptr.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Runs the default main context until `done` holds; every source here is
// ready at once, so this never waits on a clock.
template <typename Pred>
void iterate_until(Pred done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// The token lives only in the handler's captures, so alive expires only once leaving the block
// drops the cancellable and, with it, the handler.
TEST(GlibClosure, SignalHandlerRunsAndItsStateDiesWithTheObject) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  int calls = 0;
  {
    glib::RefPtr<GCancellable> c = glib::adopt(g_cancellable_new());
    glib::connect(c.get(), "cancelled", [token = std::move(token), &calls](GCancellable* self) {
      EXPECT_TRUE(g_cancellable_is_cancelled(self));
      ++calls;
    });
    EXPECT_FALSE(alive.expired());
    g_cancellable_cancel(c.get());
    EXPECT_EQ(calls, 1);
  }
  EXPECT_TRUE(alive.expired());
}

TEST(GlibClosure, DisconnectFreesTheState) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  glib::RefPtr<GCancellable> c = glib::adopt(g_cancellable_new());
  // The handler fails the test if it runs; disconnecting must free its captures at once and keep
  // the later cancel from reaching it.
  gulong id = glib::connect(c.get(), "cancelled", [token = std::move(token)](GCancellable*) { FAIL(); });
  g_signal_handler_disconnect(c.get(), id);
  EXPECT_TRUE(alive.expired());
  g_cancellable_cancel(c.get());
}

TEST(GlibClosure, IdleRunsOnceAndARemovedSourceNeverRuns) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  bool removed_ran = false;
  guint removed = glib::idle_add([&removed_ran] { removed_ran = true; });
  int runs = 0;
  glib::idle_add([token = std::move(token), &runs] { ++runs; });
  g_source_remove(removed);
  iterate_until([&] { return runs > 0; });
  // Drains whatever is still pending without blocking, so a second run of the idle lambda would
  // show in runs.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(removed_ran);
  EXPECT_TRUE(alive.expired());
}

TEST(GlibClosure, AsyncCallbackRunsOnceAndFreesItsState) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  bool value = false;
  bool done = false;
  auto cb = glib::async([token = std::move(token), &value, &done](GObject*, GAsyncResult* result) {
    value = g_task_propagate_boolean(G_TASK(result), nullptr);
    done = true;
  });
  {
    // cb.function and cb.data are handed to the task as its C callback and data; the local
    // reference is dropped before the main context runs the callback.
    glib::RefPtr<GTask> task = glib::adopt(g_task_new(nullptr, nullptr, cb.function, cb.data));
    g_task_return_boolean(task.get(), TRUE);
  }
  iterate_until([&] { return done; });
  EXPECT_TRUE(value);
  EXPECT_TRUE(alive.expired());
}

}  // namespace
