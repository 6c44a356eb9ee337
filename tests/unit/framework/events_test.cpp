// What the platform reports about windows, pages and the application reaches the hooks.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/backend/core.hpp"
#include "framework/testing/testing_backend.hpp"

using framework::AppHandle;
using framework::Builder;
using framework::PageLoadEvent;
using framework::RunEvent;
using framework::Window;
using framework::WindowEvent;
using framework::testing::Harness;
using framework::testing::test_context;

namespace {

// Turns each window event into one short line for the hooks to record, so a test can compare the
// exact sequence and fields as strings. The scale factor keeps only the first three characters of
// std::to_string, so 2 becomes "2.000000" and then "2.0".
std::string describe(const WindowEvent& e) {
  switch (e.kind) {
    case WindowEvent::Kind::Focused: return e.focused ? "focus gained" : "focus lost";
    case WindowEvent::Kind::Resized: return "resized " + std::to_string(e.width) + "x" + std::to_string(e.height);
    case WindowEvent::Kind::Moved: return "moved " + std::to_string(e.x) + "," + std::to_string(e.y);
    case WindowEvent::Kind::ScaleFactorChanged: return "scale " + std::to_string(e.scale_factor).substr(0, 3);
    case WindowEvent::Kind::ThemeChanged: return e.theme == WindowEvent::Theme::Dark ? "theme dark" : "theme light";
    case WindowEvent::Kind::CloseRequested: return "close requested";
    case WindowEvent::Kind::Destroyed: return "destroyed";
  }
  // Reached only for a kind outside the switch, and shows up as "?" in a failing comparison.
  return "?";
}

// Lines are appended under a mutex so hooks running on other threads can share one Seen; the tests
// read lines only after the harness calls they made have returned.
struct Seen {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(m);
    lines.push_back(std::move(line));
  }
};

// Sets only the kind and leaves every other field at its default; the expected "focus lost" line
// shows that a default Focused event reports focus lost.
WindowEvent event(WindowEvent::Kind kind) {
  WindowEvent e;
  e.kind = kind;
  return e;
}

// Reads the backend core's listener table directly, under the table's own mutex, and counts the
// entries for one window label; a label with no entry counts as zero.
std::size_t listeners_of(Harness& h, const std::string& window) {
  auto& core = *h.backend().core();
  std::lock_guard lock(core.listeners_mutex);
  auto it = core.listeners.find(window);
  return it == core.listeners.end() ? 0 : it->second.size();
}

}  // namespace

// Each event is sent to the window labelled "main"; the expected lines show that the hook gets the
// window's label and every field set on the event, in the order sent.
TEST(Events, WindowEventsReachTheHookWithTheirValues) {
  Seen seen;
  Builder b;
  b.on_window_event(
      [&](const AppHandle&, const Window& w, const WindowEvent& e) { seen.add(w.label() + " " + describe(e)); });
  Harness h(std::move(b), test_context());

  auto focus_lost = event(WindowEvent::Kind::Focused);
  auto resized = event(WindowEvent::Kind::Resized);
  resized.width = 1280;
  resized.height = 720;
  auto moved = event(WindowEvent::Kind::Moved);
  moved.x = -5;
  moved.y = 40;
  auto scaled = event(WindowEvent::Kind::ScaleFactorChanged);
  scaled.scale_factor = 2;
  auto dark = event(WindowEvent::Kind::ThemeChanged);
  dark.theme = WindowEvent::Theme::Dark;
  for (const auto& e : {focus_lost, resized, moved, scaled, dark}) h.window_event(e);
  // The expected list has no line for this call, so an event for an unknown label reaches no hook.
  h.window_event(resized, "nonexistent");  // no such window: nothing to tell

  EXPECT_EQ(seen.lines, (std::vector<std::string>{"main focus lost", "main resized 1280x720", "main moved -5,40",
                                                  "main scale 2.0", "main theme dark"}));
}

// request_close returns true when a hook prevented the close. keep is captured by reference and
// read on each call, so clearing it between the two requests lets the second close go through.
TEST(Events, CloseIsPreventedOnlyWhenAHookSaysSo) {
  bool keep = true;
  Builder b;
  b.on_window_event([&](const AppHandle&, const Window&, const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested && keep) e.prevent_close();
  });
  Harness h(std::move(b), test_context());
  EXPECT_TRUE(h.request_close());
  keep = false;
  EXPECT_FALSE(h.request_close());
}

TEST(Events, ANewDocumentAndAGoneWindowForgetTheirPageListeners) {
  Seen seen;
  Builder b;
  b.on_page_load([&](const AppHandle&, const Window& w, const PageLoadEvent& e) {
    // The hook records the window label, the kind of load and the URL, so the test can check that
    // both loads arrive in order.
    seen.add(w.label() + (e.kind == PageLoadEvent::Kind::Started ? " started " : " finished ") + e.url);
  });
  Harness h(std::move(b), test_context());
  const std::string url = "orvel://localhost/index.html";

  // Registers one event listener for the main window through the plugin command, giving the table
  // one entry to watch.
  ASSERT_TRUE(h.invoke("plugin:event|listen", R"({"event":"e"})").ok);
  h.page_load({PageLoadEvent::Kind::Finished, url});
  EXPECT_EQ(listeners_of(h, "main"), 1u);  // finishing the same document keeps them
  // A Started load means a new document, and it drops the window's listeners even though the URL
  // is the same.
  h.page_load({PageLoadEvent::Kind::Started, url});
  EXPECT_EQ(listeners_of(h, "main"), 0u);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"main finished " + url, "main started " + url}));

  ASSERT_TRUE(h.invoke("plugin:event|listen", R"({"event":"e"})").ok);
  // Destroying the window clears the listener that was registered again just above.
  h.window_event(event(WindowEvent::Kind::Destroyed));
  EXPECT_EQ(listeners_of(h, "main"), 0u);
}

// Of the three plugins only the middle one has no second-instance handler; the expected lines show
// that the handlers run in registration order and that the quiet plugin is skipped.
TEST(Events, SecondLaunchReachesEveryPluginThatAsksAndReopenTheRunCallback) {
  Seen seen;
  Builder b;
  auto plugin = [&](const char* name, bool wants) {
    framework::Plugin p = framework::PluginBuilder(name).build();
    if (wants) {
      // name is captured by value because it points to a string literal that outlives the builder;
      // seen is captured by reference and lives to the end of the test.
      p.second_instance = [&seen, name](const AppHandle&, std::vector<std::string> argv, std::string cwd) {
        std::string line = std::string(name) + " in " + cwd + ":";
        for (const auto& a : argv) line += " [" + a + "]";
        seen.add(line);
      };
    }
    return p;
  };
  b.plugin(plugin("first", true)).plugin(plugin("quiet", false)).plugin(plugin("last", true));
  // The fourth harness argument is the run callback, and it records only Reopen events.
  Harness h(std::move(b), test_context(), std::make_shared<framework::testing::Recorder>(),
            [&](const AppHandle&, const RunEvent& e) {
              if (e.kind == RunEvent::Kind::Reopen)
                seen.add(e.has_visible_windows ? "reopen visible" : "reopen hidden");
            });

  // Each argument is passed through as it stands, so "two words" stays one bracketed element in
  // the recorded line.
  h.second_launch({"/opt/orvel/orvel", "--flag", "two words"}, "/tmp/somewhere");
  h.reopen();
  // Hiding main makes the second reopen report no visible window, hence "reopen hidden" after
  // "reopen visible".
  h.handle().get_window("main")->hide();
  h.on_main([] {});  // the hide is queued behind nothing else: wait for it
  h.reopen();

  EXPECT_EQ(seen.lines, (std::vector<std::string>{"first in /tmp/somewhere: [/opt/orvel/orvel] [--flag] [two words]",
                                                  "last in /tmp/somewhere: [/opt/orvel/orvel] [--flag] [two words]",
                                                  "reopen visible", "reopen hidden"}));
}
