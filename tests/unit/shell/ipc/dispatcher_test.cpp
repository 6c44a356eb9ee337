/*
 * Tests shell::dispatch, which looks a page command up in a CommandTable and decodes its
 * parameters. It takes them from the calling window, the managed state and the JSON payload, runs
 * the body and answers through the Responder. recording_table keeps the application's own table
 * but swaps each body for one that bumps a shared Recording counter and answers with the arguments
 * it saw. A test can thus tell a decoding rejection, where no body ran, from a body's own answer.
 * builder_with wires a table and the managed states into a framework Builder, and the Dispatcher
 * fixture starts a Harness over it before each test, inside a TempHome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "agent_window/capture.hpp"
#include "framework/testing/testing_backend.hpp"
#include "held_workers.hpp"
#include "shell/app/page_commands.hpp"
#include "shell/credentials/credential_commands_internal.hpp"
#include "shell/desktop/desktop_commands_internal.hpp"
#include "shell/diagnostics/diagnostic_commands_internal.hpp"
#include "shell/ipc/dispatcher.hpp"
#include "shell/remote/remote_commands_internal.hpp"
#include "shell/updates/update_commands_internal.hpp"
#include "shell_commands.hpp"
#include "temp_home.hpp"

using framework::Json;
using framework::testing::Harness;
using framework::testing::test_context;
using namespace std::chrono_literals;

namespace {

// Bodies that answer with a description of the arguments they were given, so that a
// test sees exactly what the dispatcher decoded (or that no body ran at all).
struct Recording {
  // Atomic because some bodies run on workers rather than the main thread; tests read it before
  // and after each invoke to count how many bodies ran.
  std::atomic<int> runs{0};
  // Addresses of the harness's own managed DesktopUpdateState and DesktopInstallGate, set by start
  // and left null when that state is not managed; bodies compare their decoded pointers against
  // these to show the dispatcher passed the managed instance.
  std::atomic<const void*> update_state{nullptr};
  std::atomic<const void*> install_gate{nullptr};
};

// An absent optional renders as "none", so an absent field and an empty string answer differently:
// no build gives "build=none", build "" gives "build=".
std::string opt(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }

// Reports which thread ran the body, so the expected answers pin each command to the main thread
// or a worker.
const char* where(const framework::AppHandle& app) { return app.on_main_thread() ? "main" : "worker"; }

using shell::Call;
using shell::NoArgs;
using Win = framework::Window;

// The application's table, with every body swapped for a recording one; the names,
// places and decoding stay the application's own.
std::shared_ptr<shell::CommandTable> recording_table(const std::shared_ptr<Recording>& rec) {
  // Starting from the application's real table keeps each command's name, argument decoding and
  // thread as shipped; only the bodies change below.
  auto t = shell::page_command_table(std::make_shared<const test_support::NoUpdateServices>());
  t->replace_body<NoArgs>("agent_connection_info", [rec](const Call& c, NoArgs&) -> shell::JsonAnswer {
    ++rec->runs;
    return Json(std::string("agent_connection_info on ") + where(c.app));
  });
  // The cloud-connection bodies answer with their name or their decoded url and token, so a case
  // shows both that the body ran and what it got.
  t->replace_body<NoArgs>("load_cloud_connection", [rec](const Call&, NoArgs&) -> shell::JsonAnswer {
    ++rec->runs;
    return Json("load_cloud_connection");
  });
  t->replace_body<shell::SaveCloudConnectionArgs>(
      "save_cloud_connection", [rec](const Call&, shell::SaveCloudConnectionArgs& a) -> shell::JsonAnswer {
        ++rec->runs;
        return Json("url=" + a.url + " token=" + a.token);
      });
  t->replace_body<NoArgs>("clear_cloud_connection", [rec](const Call&, NoArgs&) -> shell::JsonAnswer {
    ++rec->runs;
    return Json("clear_cloud_connection");
  });
  // The url is echoed unchanged; the dispatcher does no scheme check, since a mailto: link decodes
  // like any string.
  t->replace_body<shell::OpenExternalUrlArgs>("open_external_url",
                                              [rec](const Call&, shell::OpenExternalUrlArgs& a) -> shell::JsonAnswer {
                                                ++rec->runs;
                                                return Json("url=" + a.url);
                                              });
  // Joining kind, message and detail lets the object form and the three-element array form of the
  // error be checked against the same text.
  t->replace_body<shell::FrontendErrorArgs>(
      "desktop_frontend_error", [rec](const Call&, shell::FrontendErrorArgs& a) -> shell::JsonAnswer {
        ++rec->runs;
        const auto& e = a.error;
        return Json("kind=" + e.kind + " message=" + e.message + " detail=" + e.detail);
      });
  t->replace_body<shell::FrontendLogArgs>(
      "desktop_frontend_log", [rec](const Call&, shell::FrontendLogArgs& a) -> shell::RecordAnswer {
        ++rec->runs;
        // This body answers through OrderedJson; for a plain string its dump matches
        // Json(expect).dump(), which the case loop compares against.
        return framework::OrderedJson("max=" + (a.max_bytes ? std::to_string(*a.max_bytes) : std::string("none")));
      });
  // body is optional, so opt shows absence and null both as "none".
  t->replace_body<shell::NotifyArgs>("desktop_notify", [rec](const Call&, shell::NotifyArgs& a) -> shell::JsonAnswer {
    ++rec->runs;
    return Json("title=" + a.title + " body=" + opt(a.body));
  });
  // request is a required bool; spelling it out keeps the true and false cases apart.
  t->replace_body<shell::NotificationPermissionArgs>(
      "desktop_notification_permission", [rec](const Call&, shell::NotificationPermissionArgs& a) -> shell::JsonAnswer {
        ++rec->runs;
        return Json(std::string("request=") + (a.request ? "true" : "false"));
      });
  t->replace_body<shell::FrontendReadyArgs>(
      "desktop_frontend_ready", [rec](const Call&, shell::FrontendReadyArgs& a) -> shell::JsonAnswer {
        ++rec->runs;
        // a.state comes from managed state, not JSON; "foreign state" would show the dispatcher
        // handed over some other instance.
        return Json(std::string(a.state == rec->update_state ? "state " : "foreign state ") + "build=" + opt(a.build));
      });
  t->replace_body<shell::DesktopUpdateState*>("cancel_desktop_update",
                                              [rec](const Call&, shell::DesktopUpdateState*& s) -> shell::JsonAnswer {
                                                ++rec->runs;
                                                return Json(s == rec->update_state ? "state" : "foreign state");
                                              });
  // The answer includes the thread, and the cases expect "worker", so saving a file must not run
  // on the main thread.
  t->replace_body<shell::SaveTextFileArgs>(
      "desktop_save_text_file", [rec](const Call& c, shell::SaveTextFileArgs& a) -> shell::JsonAnswer {
        ++rec->runs;
        return Json("defaultName=" + a.default_name + " contents=" + a.contents + " on " + where(c.app));
      });
  // Win is decoded from the calling window rather than the payload, so its label shows which
  // window the dispatcher resolved.
  t->replace_body<Win>("capture_agent_window", [rec](const Call&, Win& w) -> shell::JsonAnswer {
    ++rec->runs;
    return Json("window=" + w.label());
  });
  // check_desktop_update answers with a RecordAnswer and, per the cases, on a worker.
  t->replace_body<NoArgs>("check_desktop_update", [rec](const Call& c, NoArgs&) -> shell::RecordAnswer {
    ++rec->runs;
    return framework::OrderedJson(std::string("check_desktop_update on ") + where(c.app));
  });
  // A success would leave the call unanswered; the failure text shows the arguments.
  t->replace_body<shell::InstallUpdateArgs>(
      "install_desktop_update", [rec](const Call& c, shell::InstallUpdateArgs& a) -> shell::RestartAnswer {
        ++rec->runs;
        // own holds only when both decoded pointers are the fixture's managed instances.
        bool own = a.state == rec->update_state && a.gate == rec->install_gate;
        return base::err("expectedVersion=" + a.expected_version + (own ? " state gate" : " foreign") + " on " +
                         where(c.app));
      });
  // The remote connect, disconnect and write bodies all take the calling window; the label in each
  // answer names the window they were given.
  t->replace_body<Win>("xiaomi_remote_connect", [rec](const Call&, Win& w) -> shell::JsonAnswer {
    ++rec->runs;
    return Json("connect window=" + w.label());
  });
  t->replace_body<Win>("xiaomi_remote_disconnect", [rec](const Call&, Win& w) -> shell::JsonAnswer {
    ++rec->runs;
    return Json("disconnect window=" + w.label());
  });
  t->replace_body<shell::RemoteWriteArgs>("xiaomi_remote_write",
                                          [rec](const Call&, shell::RemoteWriteArgs& a) -> shell::JsonAnswer {
                                            ++rec->runs;
                                            std::string s = "window=" + a.window.label() + " bytes=";
                                            // Values are joined with commas, so an empty list
                                            // answers "bytes=" and [12,0] answers "bytes=12,0".
                                            for (std::size_t i = 0; i < a.bytes.size(); ++i) {
                                              if (i) s += ',';
                                              s += std::to_string(a.bytes[i]);
                                            }
                                            return Json(s);
                                          });
  return t;
}

// A table whose commands all answer "<command> is not available yet".
std::shared_ptr<shell::CommandTable> withdrawn_table() {
  auto t = shell::page_command_table(std::make_shared<const test_support::NoUpdateServices>());
  // Withdrawing keeps each name registered but without a body; tests then bind only the bodies
  // they need, and the rest answer "<command> is not available yet".
  for (auto name : t->names()) t->withdraw(name);
  return t;
}

// Chooses which of the two optional managed states builder_with registers; turning one off lets a
// test see dispatch reject a command whose parameter needs it.
struct Managed {
  bool gate = true;
  bool update = true;
};

// DesktopLifecycleState and SnapshotsInFlight are always managed. The invoke handler forwards each
// invocation to shell::dispatch with this table and returns its result, which tells the framework
// whether the name was handled.
framework::Builder builder_with(std::shared_ptr<const shell::CommandTable> table, Managed managed = {}) {
  framework::Builder b;
  if (managed.gate) b.manage<shell::DesktopInstallGate>();
  if (managed.update) b.manage<shell::DesktopUpdateState>();
  b.manage<shell::DesktopLifecycleState>();
  b.manage<agent_window::SnapshotsInFlight>();
  b.invoke_handler([table](const framework::AppHandle& app, const framework::Invocation& inv, framework::Responder r) {
    return shell::dispatch(table, app, inv, std::move(r));
  });
  return b;
}

class Dispatcher : public ::testing::Test {
 protected:
  // Replaces rec and h together, so each new Harness pairs with a fresh Recording whose state
  // pointers come from that harness.
  void start(Managed managed = {}) {
    rec = std::make_shared<Recording>();
    h = std::make_unique<Harness>(builder_with(recording_table(rec), managed), test_context());
    if (managed.update) rec->update_state = &h->handle().state<shell::DesktopUpdateState>();
    if (managed.gate) rec->install_gate = &h->handle().state<shell::DesktopInstallGate>();
  }
  // Every test starts with both optional states managed; a test that needs otherwise resets h and
  // calls start again.
  void SetUp() override { start(); }

  // Members are destroyed in reverse order, so the harness goes first and the TempHome it may
  // write under goes last.
  test_support::TempHome home;
  std::shared_ptr<Recording> rec;
  std::unique_ptr<Harness> h;
};

struct Case {
  const char* command;
  std::string payload;
  bool ok;
  // ok: the text the body answered with; not ok: a fragment of the rejection.
  std::string expect;
};

// Builds the rejection text for one named argument: bad("url", "save_cloud_connection") gives
// "invalid args `url` for command `save_cloud_connection`". Cases append ": missing" when the key
// is absent.
std::string bad(const char* key, const char* command) {
  return std::string("invalid args `") + key + "` for command `" + command + "`";
}

TEST_F(Dispatcher, DecodesEveryCommandsArguments) {
  // NoArgs commands ignore absent, empty or extra payload keys, and optional fields accept null or
  // absence. Keys match case-sensitively in camelCase. maxBytes takes only integers from 0 to
  // 2^64-1: -1, 1.0 and 1e3 are refused, while -0 is read as 0. Byte lists take 0 to 255, and the
  // error struct takes an object or a three-element array but no duplicate keys.
  const Case cases[] = {
      {"agent_connection_info", "{}", true, "agent_connection_info on main"},
      {"agent_connection_info", "", true, "agent_connection_info on main"},
      {"agent_connection_info", R"({"unexpected":[1,2]})", true, "agent_connection_info on main"},
      {"load_cloud_connection", "{}", true, "load_cloud_connection"},
      {"clear_cloud_connection", "{}", true, "clear_cloud_connection"},

      {"save_cloud_connection", R"({"url":"https://a","token":"t"})", true, "url=https://a token=t"},
      {"save_cloud_connection", R"({"token":"t"})", false, bad("url", "save_cloud_connection") + ": missing"},
      {"save_cloud_connection", R"({"url":"u"})", false, bad("token", "save_cloud_connection") + ": missing"},
      {"save_cloud_connection", R"({"url":"u","token":null})", false, bad("token", "save_cloud_connection")},
      {"save_cloud_connection", R"({"url":7,"token":"t"})", false, bad("url", "save_cloud_connection")},
      {"save_cloud_connection", R"({"URL":"u","token":"t"})", false, bad("url", "save_cloud_connection")},

      {"open_external_url", R"({"url":"mailto:x"})", true, "url=mailto:x"},
      {"open_external_url", R"({})", false, bad("url", "open_external_url")},
      {"open_external_url", R"({"url":["x"]})", false, bad("url", "open_external_url")},

      {"desktop_frontend_error", R"({"error":{"kind":"error","message":"m","detail":"d"}})", true,
       "kind=error message=m detail=d"},
      {"desktop_frontend_error", R"({"error":["unhandledrejection","m","d"]})", true,
       "kind=unhandledrejection message=m detail=d"},
      {"desktop_frontend_error", R"({"error":{"detail":"d","kind":"k","message":"m","extra":{"x":1}}})", true,
       "kind=k message=m detail=d"},
      {"desktop_frontend_error", R"({"error":{"kind":"","message":"","detail":""}})", true, "kind= message= detail="},
      {"desktop_frontend_error", R"({"error":["k","m"]})", false, "invalid length 2, expected struct FrontendError"},
      {"desktop_frontend_error", R"({"error":["k","m","d","e"]})", false,
       "invalid length 4, expected struct FrontendError"},
      {"desktop_frontend_error", R"({"error":[]})", false, "struct FrontendError"},
      {"desktop_frontend_error", R"({"error":["k",1,"d"]})", false, "element 1 of struct FrontendError"},
      {"desktop_frontend_error", R"({"error":{"kind":"k","message":"m","detail":3}})", false,
       "field `detail` of struct FrontendError"},
      {"desktop_frontend_error", R"({"error":{"kind":"k","message":"m","detail":null}})", false,
       "field `detail` of struct FrontendError"},
      {"desktop_frontend_error", R"({"error":{"kind":"k","detail":"d"}})", false,
       "missing field `message` of struct FrontendError"},
      {"desktop_frontend_error", R"({"error":{"kind":"a","kind":"b","message":"m","detail":"d"}})", false,
       "invalid args for command `desktop_frontend_error`"},
      {"desktop_frontend_error", R"({"error":["k","m","d"],"error":["k","m","d"]})", false,
       "invalid args for command `desktop_frontend_error`"},
      {"desktop_frontend_error", R"({"error":"boom"})", false,
       bad("error", "desktop_frontend_error") + ": invalid type: string, expected struct FrontendError"},
      {"desktop_frontend_error", R"({"error":null})", false, "expected struct FrontendError"},
      {"desktop_frontend_error", R"({})", false, bad("error", "desktop_frontend_error") + ": missing"},

      {"desktop_frontend_log", "{}", true, "max=none"},
      {"desktop_frontend_log", R"({"maxBytes":null})", true, "max=none"},
      {"desktop_frontend_log", R"({"maxBytes":204800})", true, "max=204800"},
      {"desktop_frontend_log", R"({"maxBytes":0})", true, "max=0"},
      {"desktop_frontend_log", R"({"maxBytes":-0})", true, "max=0"},
      {"desktop_frontend_log", R"({"maxBytes":18446744073709551615})", true, "max=18446744073709551615"},
      {"desktop_frontend_log", R"({"maxBytes":-1})", false, bad("maxBytes", "desktop_frontend_log")},
      {"desktop_frontend_log", R"({"maxBytes":1.5})", false, bad("maxBytes", "desktop_frontend_log")},
      {"desktop_frontend_log", R"({"maxBytes":1.0})", false, bad("maxBytes", "desktop_frontend_log")},
      {"desktop_frontend_log", R"({"maxBytes":1e3})", false, bad("maxBytes", "desktop_frontend_log")},
      {"desktop_frontend_log", R"({"maxBytes":18446744073709551616})", false, bad("maxBytes", "desktop_frontend_log")},
      {"desktop_frontend_log", R"({"maxBytes":"100"})", false, bad("maxBytes", "desktop_frontend_log")},
      {"desktop_frontend_log", R"({"maxBytes":true})", false, bad("maxBytes", "desktop_frontend_log")},

      {"desktop_notify", R"({"title":"t"})", true, "title=t body=none"},
      {"desktop_notify", R"({"title":"t","body":null})", true, "title=t body=none"},
      {"desktop_notify", R"({"title":"t","body":"b"})", true, "title=t body=b"},
      {"desktop_notify", R"({"body":"b"})", false, bad("title", "desktop_notify") + ": missing"},
      {"desktop_notify", R"({"title":"t","body":3})", false, bad("body", "desktop_notify")},

      {"desktop_notification_permission", R"({"request":true})", true, "request=true"},
      {"desktop_notification_permission", R"({"request":false})", true, "request=false"},
      {"desktop_notification_permission", "{}", false, bad("request", "desktop_notification_permission")},
      {"desktop_notification_permission", R"({"request":"true"})", false,
       bad("request", "desktop_notification_permission")},
      {"desktop_notification_permission", R"({"request":1})", false, bad("request", "desktop_notification_permission")},
      {"desktop_notification_permission", R"({"request":null})", false,
       bad("request", "desktop_notification_permission")},

      {"desktop_frontend_ready", "{}", true, "state build=none"},
      {"desktop_frontend_ready", R"({"build":null})", true, "state build=none"},
      {"desktop_frontend_ready", R"({"build":"1.9.8+abc"})", true, "state build=1.9.8+abc"},
      {"desktop_frontend_ready", R"({"build":""})", true, "state build="},
      {"desktop_frontend_ready", R"({"build":5})", false, bad("build", "desktop_frontend_ready")},
      {"cancel_desktop_update", "{}", true, "state"},

      {"desktop_save_text_file", R"({"defaultName":"a.txt","contents":"x\ny"})", true,
       "defaultName=a.txt contents=x\ny on worker"},
      {"desktop_save_text_file", R"({"contents":"c"})", false, bad("defaultName", "desktop_save_text_file")},
      {"desktop_save_text_file", R"({"defaultName":"a"})", false, bad("contents", "desktop_save_text_file")},
      {"desktop_save_text_file", R"({"default_name":"a","contents":"c"})", false,
       bad("defaultName", "desktop_save_text_file")},
      {"capture_agent_window", "{}", true, "window=main"},
      {"check_desktop_update", "{}", true, "check_desktop_update on worker"},
      {"install_desktop_update", R"({"expectedVersion":"2.0.0"})", false, "expectedVersion=2.0.0 state gate on worker"},
      {"install_desktop_update", "{}", false, bad("expectedVersion", "install_desktop_update") + ": missing"},
      {"install_desktop_update", R"({"expectedVersion":2})", false, bad("expectedVersion", "install_desktop_update")},

      {"xiaomi_remote_connect", "{}", true, "connect window=main"},
      {"xiaomi_remote_disconnect", "{}", true, "disconnect window=main"},
      {"xiaomi_remote_write", R"({"bytes":[12,0]})", true, "window=main bytes=12,0"},
      {"xiaomi_remote_write", R"({"bytes":[]})", true, "window=main bytes="},
      {"xiaomi_remote_write", R"({"bytes":[0,255]})", true, "window=main bytes=0,255"},
      {"xiaomi_remote_write", R"({"bytes":[12,256]})", false, "invalid value: 256 at index 1"},
      {"xiaomi_remote_write", R"({"bytes":[-1]})", false, bad("bytes", "xiaomi_remote_write")},
      {"xiaomi_remote_write", R"({"bytes":[12.0]})", false, bad("bytes", "xiaomi_remote_write")},
      {"xiaomi_remote_write", R"({"bytes":[null]})", false, bad("bytes", "xiaomi_remote_write")},
      {"xiaomi_remote_write", R"({"bytes":"0c00"})", false, bad("bytes", "xiaomi_remote_write")},
      {"xiaomi_remote_write", R"({"bytes":null})", false, bad("bytes", "xiaomi_remote_write")},
      {"xiaomi_remote_write", "{}", false, bad("bytes", "xiaomi_remote_write") + ": missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    // Counting runs around each case shows whether decoding stopped the call before its body.
    const int runs_before = rec->runs;
    auto a = h->invoke(c.command, c.payload);
    EXPECT_EQ(a.ok, c.ok) << a.body;
    if (c.ok) {
      // A successful body is the JSON dump of the answer, so the expected text is wrapped in Json
      // before comparing.
      EXPECT_EQ(a.body, Json(c.expect).dump());
    } else {
      // A rejection is matched by fragment, since its full text carries more detail than the case
      // lists.
      EXPECT_NE(a.body.find(c.expect), std::string::npos) << a.body;
    }
    // Only install's failure comes from its body; every other rejection precedes it.
    const bool body_ran = c.ok || c.expect.rfind("expectedVersion=", 0) == 0;
    EXPECT_EQ(rec->runs - runs_before, body_ran ? 1 : 0);
  }
}

TEST_F(Dispatcher, RefusesPayloadsThatAreNotAnArgumentObject) {
  // Every payload must be refused before any argument is read. They cover malformed JSON, a top
  // level that is not an object, trailing data and a lone 0xff byte in a string. They also cover
  // duplicate keys, 200 levels of nesting, and an embedded NUL with or without text after it; the
  // explicit lengths keep the NUL in the string.
  const std::string payloads[] = {
      "{",
      "null",
      "[]",
      "[1,2]",
      "\"text\"",
      "3",
      "{} {}",
      "{\"a\":\"\xff\"}",
      "{\"a\":1,\"a\":1}",
      std::string(200, '[') + std::string(200, ']'),
      std::string("{}\0junk", 7),
      std::string("{}\0", 3),
  };
  // The names come from test_support's shell table while the calls go to the fixture's recording
  // harness; since all its bodies record, runs staying 0 shows none ran.
  const auto table = test_support::shell_command_table();
  for (auto command : table->names()) {
    for (const auto& payload : payloads) {
      SCOPED_TRACE(std::string(command) + " " + payload);
      auto a = h->invoke(std::string(command), payload);
      EXPECT_FALSE(a.ok);
      // Each answer must start with the general "invalid args for command" prefix, which, unlike
      // bad(), names no argument.
      EXPECT_EQ(a.body.rfind("invalid args for command `" + std::string(command) + "`: ", 0), 0u) << a.body;
    }
  }
  EXPECT_EQ(rec->runs, 0);
}

TEST_F(Dispatcher, RefusesOversizedPayloads) {
  // The contents alone are kMaxIpcPayload bytes, so with the JSON around them the payload is over
  // the limit.
  std::string huge = R"({"contents":")";
  huge.append(framework::kMaxIpcPayload, 'x');
  huge += R"(","defaultName":"a.txt"})";
  // desktop_frontend_error would also refuse these keys; both commands answering "exceed" shows
  // the size check comes before any decoding.
  for (const char* command : {"desktop_frontend_error", "desktop_save_text_file"}) {
    auto a = h->invoke(command, huge);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.body.find("exceed"), std::string::npos) << a.body.substr(0, 200);
  }
  EXPECT_EQ(rec->runs, 0);
}

// An error a body returns reaches the page as its text alone, with no "invalid args" prefix.
TEST_F(Dispatcher, BodyErrorsArriveBare) {
  auto table = withdrawn_table();
  table->replace_body<NoArgs>("load_cloud_connection", [](const Call&, NoArgs&) -> shell::JsonAnswer {
    return base::err("cloud_session_invalid");
  });
  table->replace_body<NoArgs>("check_desktop_update", [](const Call&, NoArgs&) -> shell::RecordAnswer {
    return base::err("desktop_update_check_failed");
  });
  // A separate Harness over the custom table; the fixture's harness is left untouched.
  Harness other(builder_with(table), test_context());
  auto a = other.invoke("load_cloud_connection");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "cloud_session_invalid");
  auto b = other.invoke("check_desktop_update");
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.body, "desktop_update_check_failed");
  // A body that is not bound says so instead of leaving the page waiting.
  auto c = other.invoke("agent_connection_info");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.body, "agent_connection_info is not available yet");
  auto d = other.invoke("capture_agent_window");
  // A command that takes the calling window answers the same way once its body is withdrawn.
  EXPECT_EQ(d.body, "capture_agent_window is not available yet");
}

// replace_body throws std::logic_error when its type parameter differs from the command's
// registered argument type or the name is unknown; withdraw throws on an unknown name too.
TEST_F(Dispatcher, AStandInBodyTakesTheRegisteredArgumentsOfARegisteredCommand) {
  auto table = withdrawn_table();
  const auto body = [](const Call&, NoArgs&) -> shell::JsonAnswer { return Json(nullptr); };
  EXPECT_THROW(table->replace_body<NoArgs>("desktop_notify", body), std::logic_error);
  EXPECT_THROW(table->replace_body<NoArgs>("desktop_notifi", body), std::logic_error);
  EXPECT_THROW(table->withdraw("desktop_notifi"), std::logic_error);
  EXPECT_NO_THROW(table->replace_body<NoArgs>("agent_connection_info", body));
}

TEST_F(Dispatcher, ThrowingBodiesRejectInsteadOfEndingTheProcess) {
  auto table = withdrawn_table();
  table->replace_body<shell::NotifyArgs>(
      "desktop_notify", [](const Call&, shell::NotifyArgs&) -> shell::JsonAnswer { throw std::runtime_error("boom"); });
  table->replace_body<Win>("capture_agent_window",
                           [](const Call&, Win&) -> shell::JsonAnswer { throw std::runtime_error("snap"); });
  Harness other(builder_with(table), test_context());
  auto a = other.invoke("desktop_notify", R"({"title":"t"})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.body.find("boom"), std::string::npos);
  auto b = other.invoke("capture_agent_window");
  EXPECT_FALSE(b.ok);
  EXPECT_NE(b.body.find("snap"), std::string::npos);
  // The main loop is still serving.
  EXPECT_NE(other.invoke("desktop_notify", R"({"title":"t"})").body.find("boom"), std::string::npos);
}

TEST_F(Dispatcher, ACaptureTimesOutWhileEveryWorkerIsHeld) {
  // Built on test_support's shell table, so the capture body is the application's own, run against
  // a webview whose snapshot never completes.
  Harness app(builder_with(test_support::shell_command_table()), test_context());
  framework::testing::FakeSnapshotScript silent;
  silent.never = true;
  // The snapshot script is installed from the main thread, where the backend's windows are
  // touched.
  app.on_main([&] { app.backend().window("main")->webview().snapshot = silent; });
  // HeldWorkers keeps the runtime's workers busy; all_held is asserted so the call really starts
  // with none free.
  test_support::HeldWorkers held(app.handle().runtime());
  ASSERT_TRUE(held.all_held());
  // The engine never answers; the four-second time-out does, with the workers still held.
  const auto answer = app.invoke("capture_agent_window", "{}", "main", framework::OriginKind::Local, 10s);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "截图等待超时");
}

TEST_F(Dispatcher, ArgumentsAreTakenInParameterOrder) {
  // The calling window comes before the JSON arguments.
  auto a = h->invoke("xiaomi_remote_write", R"({"bytes":"zz"})", "ghost");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.body.find(bad("window", "xiaomi_remote_write")), std::string::npos) << a.body;
  auto c = h->invoke("capture_agent_window", "{}", "ghost");
  EXPECT_NE(c.body.find(bad("window", "capture_agent_window")), std::string::npos) << c.body;
  // Two bad JSON arguments: the first in the table is named.
  auto s = h->invoke("save_cloud_connection", R"({"url":1,"token":2})");
  EXPECT_NE(s.body.find(bad("url", "save_cloud_connection")), std::string::npos) << s.body;
  // Both keys are missing; defaultName is reported because it precedes contents.
  auto f = h->invoke("desktop_save_text_file", "{}");
  EXPECT_NE(f.body.find(bad("defaultName", "desktop_save_text_file")), std::string::npos) << f.body;
  EXPECT_EQ(rec->runs, 0);
}

TEST_F(Dispatcher, ManagedStateIsTakenInParameterOrder) {
  // The running harness is destroyed before start builds one with neither optional state managed.
  h.reset();
  start(Managed{/*gate=*/false, /*update=*/false});
  // desktop_frontend_ready takes `state` before `build`.
  auto ready = h->invoke("desktop_frontend_ready", R"({"build":5})");
  EXPECT_NE(ready.body.find(bad("state", "desktop_frontend_ready")), std::string::npos) << ready.body;
  // install_desktop_update takes app, expectedVersion, state, installGate.
  auto install = h->invoke("install_desktop_update", R"({"expectedVersion":1})");
  EXPECT_NE(install.body.find(bad("expectedVersion", "install_desktop_update")), std::string::npos) << install.body;
  install = h->invoke("install_desktop_update", R"({"expectedVersion":"2.0.0"})");
  EXPECT_NE(install.body.find(bad("state", "install_desktop_update")), std::string::npos) << install.body;
  EXPECT_EQ(rec->runs, 0);

  h.reset();
  // With only the update state managed, decoding gets past state and stops at installGate.
  start(Managed{/*gate=*/false, /*update=*/true});
  install = h->invoke("install_desktop_update", R"({"expectedVersion":"2.0.0"})");
  EXPECT_NE(install.body.find(bad("installGate", "install_desktop_update")), std::string::npos) << install.body;
  EXPECT_EQ(rec->runs, 0);
}

TEST_F(Dispatcher, LeavesNamesOutsideTheTableToTheFramework) {
  std::shared_ptr<const shell::CommandTable> table = recording_table(rec);
  // Each name differs from a command by case, surrounding blanks or truncation, or is a
  // plugin-style name; dispatch matches exactly.
  for (std::string name : {"Desktop_frontend_log", "DESKTOP_NOTIFY", "desktop_frontend_log ", " desktop_notify",
                           "desktop_frontend", "", "plugin:app|version"}) {
    bool answered = false;
    // The responder only records whether it was called; dispatch returning false with it
    // unanswered leaves the call to the framework.
    framework::Responder r([&](bool, std::string) { answered = true; });
    EXPECT_FALSE(shell::dispatch(table, h->handle(), framework::Invocation{name, "{}", "main"}, r)) << name;
    EXPECT_FALSE(r.answered());
  }
  // Through the framework the page gets its answer for a name nobody handles.
  auto a = h->invoke("desktop_frontend_Log", "{}");
  EXPECT_FALSE(a.ok);
  // unknown_command_error gives the framework's own text for a name nobody handles.
  EXPECT_EQ(a.body, framework::unknown_command_error("desktop_frontend_Log"));
  // The table's own names still resolve, so the misses above come from the names, not from an
  // empty table.
  for (auto command : table->names()) EXPECT_NE(table->find(command), nullptr) << command;
  EXPECT_EQ(rec->runs, 0);
}

}  // namespace
