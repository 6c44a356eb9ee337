/*
 * Tests the framework core through the testing Harness. The cases cover routing commands to the
 * invoke handler, state managed across calls, answers sent later from runtime tasks, rejections,
 * and unknown or unanswered calls. They also cover framework commands, events and exit codes, a
 * failed setup, config parsing that ends at the last byte, and the order of steps in a restart.
 * Each test builds its own Builder and Harness, so no state carries from one test to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "framework/process.hpp"
#include "framework/testing/testing_backend.hpp"

using framework::Builder;
using framework::Json;
using framework::OriginKind;
using framework::Responder;
using framework::testing::Harness;
using framework::testing::test_context;

namespace {

// Registered through manage<Counter>() and reached with app.state<Counter>(), so the count
// persists across calls within one Harness.
struct Counter {
  std::atomic<int> n{0};
};

Builder echo_builder() {
  Builder b;
  b.manage<Counter>();
  // Returning true claims the command, whether or not it has answered yet. Returning false leaves
  // the call to the framework's unknown-command answer.
  b.invoke_handler([](const framework::AppHandle& app, const framework::Invocation& inv, Responder r) {
    if (inv.command == "echo") {
      r.resolve_json_text(inv.payload);
      return true;
    }
    if (inv.command == "count") {
      r.resolve(Json(++app.state<Counter>().n));
      return true;
    }
    if (inv.command == "later") {
      // The Responder is copied into the spawned task, which answers after the handler has
      // returned. invoke still receives "done".
      app.runtime().spawn([r] { r.resolve(Json("done")); });
      return true;
    }
    if (inv.command == "fail") {
      r.reject("cloud_session_invalid");
      return true;
    }
    // The call is claimed but never answered. EveryCallSettles shows the caller still gets a
    // failure.
    if (inv.command == "drop") return true;  // never answers
    return false;
  });
  return b;
}

}  // namespace

TEST(Core, RoutesCommandsAndAnswers) {
  Harness h(echo_builder(), test_context());
  auto a = h.invoke("echo", R"({"x":1})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, R"({"x":1})");
  // The managed counter keeps its value between calls: 1, then 2.
  EXPECT_EQ(h.invoke("count").body, "1");
  EXPECT_EQ(h.invoke("count").body, "2");
  auto later = h.invoke("later");
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(later.body, "\"done\"");
  auto fail = h.invoke("fail");
  EXPECT_FALSE(fail.ok);
  EXPECT_EQ(fail.body, "cloud_session_invalid");  // the bare text, not wrapped
}

TEST(Core, EveryCallSettles) {
  Harness h(echo_builder(), test_context());
  // Command names are case-sensitive. "Echo" falls through to the unknown-command answer, which
  // names the command.
  auto unknown = h.invoke("Echo");
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.body.find("Echo"), std::string::npos);
  auto dropped = h.invoke("drop");
  EXPECT_FALSE(dropped.ok);
  EXPECT_NE(dropped.body, "<no answer>");
}

TEST(Core, ForeignPagesGetNoShellCommand) {
  Harness h(echo_builder(), test_context());
  // A remote page is refused even the application's own "echo", with the ACL message.
  auto a = h.invoke("echo", "{}", "main", OriginKind::Remote);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "Command echo not allowed by ACL");
  EXPECT_FALSE(h.invoke("plugin:app|version", "{}", "main", OriginKind::Remote).ok);
}

TEST(Core, FrameworkCommands) {
  Harness h(echo_builder(), test_context());
  EXPECT_EQ(h.invoke("plugin:app|version").body, "\"1.9.8\"");
  auto id = h.invoke("plugin:event|listen", R"({"event":"desktop-update-progress"})");
  ASSERT_TRUE(id.ok);
  // The listener id returned by listen is spliced, as JSON text, into the unlisten arguments.
  EXPECT_TRUE(h.invoke("plugin:event|unlisten", R"({"event":"desktop-update-progress","id":)" + id.body + "}").ok);
  EXPECT_FALSE(h.invoke("plugin:event|listen", R"({"event":3})").ok);
  // The arguments end at the payload's last byte, not at a NUL inside it.
  const auto hidden = h.invoke("plugin:event|listen", std::string("{\"event\":\"x\"}\0junk", 18));
  EXPECT_FALSE(hidden.ok);
  EXPECT_EQ(hidden.body, "invalid args for command listen: expected a JSON object");
  EXPECT_TRUE(h.invoke("plugin:webview|set_webview_zoom", R"({"value":1})").ok);
  EXPECT_TRUE(h.invoke("plugin:window|start_dragging").ok);
  auto refused = h.invoke("plugin:shell|open", R"({"path":"https://a.example"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "Command plugin:shell|open not allowed by ACL");
}

TEST(Core, EventsAndExit) {
  Harness h(echo_builder(), test_context());
  auto app = h.handle();
  app.emit("desktop-update-progress", R"({"stage":"installing"})");
  // emit_to succeeds for the existing "main" window and fails for "other", which leaves no record.
  // So exactly two emits are recorded, and the broadcast appears with target "*".
  EXPECT_TRUE(app.emit_to("main", "xiaomi-remote", R"({"kind":"keysReady"})").ok());
  EXPECT_FALSE(app.emit_to("other", "xiaomi-remote", "{}").ok());
  auto emitted = h.recorder().with_prefix("emit ");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0], R"(emit * desktop-update-progress {"stage":"installing"})");
  EXPECT_EQ(emitted[1], R"(emit main xiaomi-remote {"kind":"keysReady"})");
  // The code passed to exit is the one stop returns.
  app.exit(7);
  EXPECT_EQ(h.stop(), 7);
}

TEST(Core, FailedSetupIsFatal) {
  Builder b;
  // A setup that returns an error marks the Harness as failed and ends the run with code 101.
  b.setup([](const framework::AppHandle&) -> base::Result<void> { return base::err("tray failed"); });
  Harness h(std::move(b), test_context());
  EXPECT_TRUE(h.setup_failed());
  EXPECT_EQ(h.stop(), 101);
}

TEST(Core, WindowsExistBeforeSetup) {
  Builder b;
  bool saw_main = false;
  // Records whether the "main" window can already be looked up when setup runs.
  b.setup([&](const framework::AppHandle& app) -> base::Result<void> {
    saw_main = app.get_window("main").has_value();
    return {};
  });
  Harness h(std::move(b), test_context());
  EXPECT_TRUE(saw_main);
}

TEST(Config, EndsAtTheLastByte) {
  const std::string text =
      R"({"productName":"Orvel","version":"1.0.0","identifier":"com.example.test","app":{"windows":[]}})";
  ASSERT_TRUE(framework::parse_config(text).ok());
  // Each tail starts with or contains a NUL, and each is built with an explicit length so the NUL
  // and what follows stay in the string. All are refused with the same message.
  for (const std::string& tail : {std::string("\0", 1), std::string("\0{}", 3), std::string("\n\0junk", 6)}) {
    const auto refused = framework::parse_config(text + tail);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the configuration is not a JSON object");
  }
}

TEST(Core, RestartEndsAlongTheExitPathThenStartsTheSameProgramAgain) {
  auto rec = std::make_shared<framework::testing::Recorder>();
  Builder b;
  b.setup([](const framework::AppHandle& app) -> base::Result<void> {
    // Restart is requested from a runtime task rather than from setup itself.
    app.runtime().spawn([app] { app.restart(); });  // as an update task would
    return {};
  });
  auto app = b.build(test_context(), std::make_unique<framework::testing::TestingBackend>(rec));
  ASSERT_TRUE(app.ok());
  const int code = app->run([rec](const framework::AppHandle&, const framework::RunEvent& e) {
    if (e.kind == framework::RunEvent::Kind::ExitRequested) rec->add("run_event exit_requested");
    if (e.kind == framework::RunEvent::Kind::Exit) rec->add("run_event exit");
  });
  EXPECT_EQ(code, 0);

  // With no arguments set on the Builder, the restart line is the current executable followed by
  // current_arguments().
  std::string expected = "restart " + framework::current_executable()->string();
  for (const auto& a : framework::current_arguments()) expected += " " + a;
  std::vector<std::string> steps;
  for (const auto& e : rec->entries()) {
    if (e.rfind("run_event", 0) == 0 || e.rfind("quit", 0) == 0 || e.rfind("restart", 0) == 0) steps.push_back(e);
  }
  // The restart comes after the whole exit path: the exit request, the quit with code 0, and the
  // final Exit event.
  EXPECT_EQ(steps, (std::vector<std::string>{"run_event exit_requested", "quit 0", "run_event exit", expected}));
}

TEST(Core, RestartUsesTheArgumentsMainReceived) {
  auto rec = std::make_shared<framework::testing::Recorder>();
  Builder b;
  // Arguments given to the Builder replace current_arguments() in the restart line, including the
  // leading "orvel". The recorded line joins them with spaces, so "two words" appears unquoted.
  b.arguments({"orvel", "--from-main", "two words"});
  b.setup([](const framework::AppHandle& app) -> base::Result<void> {
    app.runtime().spawn([app] { app.restart(); });
    return {};
  });
  auto app = b.build(test_context(), std::make_unique<framework::testing::TestingBackend>(rec));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->run([](const framework::AppHandle&, const framework::RunEvent&) {}), 0);
  const std::string expected = "restart " + framework::current_executable()->string() + " orvel --from-main two words";
  const auto entries = rec->entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), expected), entries.end());
}
