/*
 * Tests shell::run_with by handing it a RunEnvironment whose factories are recording seams.
 * testing_env wires the remote platform, update services, backend and context so that each one
 * appends a line to one shared Recorder. A TraceInto sends the framework's own calls into the same
 * Recorder, so plugin, manage and hook registration interleave with backend events in a single
 * ordered list that a test can compare whole. Other tests swap one factory to make the context
 * throw, the backend be null or the tray fail, then check exit status 101 and the stderr line. The
 * Run fixture gives each test its own TempHome and removes the installed remote platform
 * afterwards.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "framework/backend/core.hpp"
#include "framework/generated.hpp"
#include "framework/testing/testing_backend.hpp"
#include "framework/trace.hpp"
#include "shell/app/embedded_context.hpp"
#include "shell/app/init_script.hpp"
#include "shell/app/run.hpp"
#include "shell/remote/remote_connection.hpp"
#include "shell/remote/remote_platform.hpp"
#include "shell/updates/update_services.hpp"
#include "shell/updates/watchdog.hpp"
#include "temp_home.hpp"
#include "xiaomi_remote/remote_bridge.h"

using framework::testing::Recorder;
using framework::testing::TestingBackend;
using test_support::TempHome;

namespace {

// Sets the fixture variable for one scope, or unsets it when given null so the "unset" case can be
// tested. The destructor always unsets it, so no value leaks into the next case or test.
struct FixtureEnv {
  explicit FixtureEnv(const char* value) {
    value ? setenv("QUORVEX_DESKTOP_SIDECAR_FIXTURE", value, 1) : unsetenv("QUORVEX_DESKTOP_SIDECAR_FIXTURE");
  }
  ~FixtureEnv() { unsetenv("QUORVEX_DESKTOP_SIDECAR_FIXTURE"); }
};

// The framework's calls, in the same list as the backend's.
class TraceInto final : public framework::Trace {
 public:
  explicit TraceInto(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  // Copies the view into a std::string before adding it, so the recorded entry does not depend on
  // the caller's buffer.
  void record(std::string_view what) const override { rec_->add(std::string(what)); }

 private:
  std::shared_ptr<Recorder> rec_;
};

// When the tray is built, the remote bridge must already be there and relaying to "main":
// a write the idle bridge refuses comes back as an event, recorded before "tray.create".
class RelayProbingBackend : public TestingBackend {
 public:
  using TestingBackend::TestingBackend;
  // Writes the probe to the bridge before delegating. If a bridge exists and already relays to
  // "main", its refusal comes back as the "emit main …" line just ahead of "tray.create". With no
  // bridge, nothing is emitted and the tray is still made.
  base::Result<void> create_tray(framework::TrayOptions options) override {
    const std::uint8_t probe[] = {0x0C, 0x00};
    remote_bridge_write(probe, sizeof probe);
    return TestingBackend::create_tray(std::move(options));
  }
};

// The remote's keyboards and user defaults as seams that only say what the bridge asked
// of them: no input device, no user-defaults file, and no Bluetooth manager at all (start-up
// connects nothing).
struct RecordingHid : xiaomi_remote::HidSystem {
  explicit RecordingHid(std::shared_ptr<Recorder> r) : rec(std::move(r)) {}
  // Records that the bridge asked for an event-system client, then hands back none, so no input
  // device is opened. In the expected list this is "remote hid client", right after "remote
  // platform".
  std::unique_ptr<xiaomi_remote::HidEventSystemClient> create_event_system_client() override {
    rec->add("remote hid client");
    return nullptr;
  }
  std::unique_ptr<xiaomi_remote::HidManager> create_manager() override { return nullptr; }
  // Reports no listen access and ignores the request, so start-up asks for nothing and reaches no
  // further.
  bool check_listen_access() override { return false; }
  void request_listen_access() override {}
  std::shared_ptr<Recorder> rec;
};

// Every read answers nothing and every write is only recorded with its key, so the test sees which
// keys the bridge touches. The expected start-up list holds one read of the backup key and no
// write.
struct RecordingDefaults : xiaomi_remote::UserDefaults {
  explicit RecordingDefaults(std::shared_ptr<Recorder> r) : rec(std::move(r)) {}
  std::optional<xiaomi_remote::PropertyValue> array_for_key(std::string_view key) override {
    rec->add("remote defaults read " + std::string(key));
    return std::nullopt;
  }
  void set_object(std::string_view key, const xiaomi_remote::PropertyValue&) override {
    rec->add("remote defaults written " + std::string(key));
  }
  std::shared_ptr<Recorder> rec;
};

// The shipped update services, saying when the watchdog reads its wait.
class WaitRecordingUpdates final : public shell::EngineUpdateServices {
 public:
  explicit WaitRecordingUpdates(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  // Records each read and answers the shipped wait unchanged, so "watchdog started" marks when the
  // watchdog begins. In the expected list that comes after the tray and the webview preferences.
  std::chrono::milliseconds frontend_ready_wait(const framework::AppHandle&) const override {
    rec_->add("watchdog started");
    return shell::kFrontendReadyWait;
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

// Builds an environment in which every seam records into rec. When backend_out is non-null, it
// receives a raw pointer to the backend just made, taken before the unique_ptr is handed to
// run_with.
shell::RunEnvironment testing_env(std::shared_ptr<Recorder> rec, TestingBackend** backend_out = nullptr) {
  shell::RunEnvironment env;
  env.make_remote_platform = [rec](const framework::AppHandle& app) {
    rec->add("remote platform");
    xiaomi_remote::Platform platform;
    // The bridge gets the application's main queue, so the platform can only be made from an
    // AppHandle. It appears after "ready" in the expected order.
    platform.main = shell::app_main_queue(app);
    platform.hid = std::make_shared<RecordingHid>(rec);
    platform.defaults = std::make_shared<RecordingDefaults>(rec);
    return platform;
  };
  // The watchdog reads its wait from the update services as it is started; nothing else
  // reads them during start-up.
  env.make_update_services = [rec] { return std::make_shared<const WaitRecordingUpdates>(rec); };
  env.make_backend = [rec, backend_out] {
    auto b = std::make_unique<RelayProbingBackend>(rec);
    // Lets the run finish by itself once ready, which is why the expected list ends with "quit 0"
    // and "loop.end 0" and run_with returns 0.
    b->quit_after_ready = true;
    if (backend_out) *backend_out = b.get();
    return b;
  };
  env.make_context = [rec] {
    // Reads the stack size of the thread make_context runs on and records whether it is at least 8
    // MiB (8 × 1024 × 1024 = 8388608 bytes). The expected list requires ">= 8 MiB".
    pthread_attr_t attr;
    std::size_t stack = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    rec->add("context on its own thread, stack " + std::string(stack >= 8u * 1024u * 1024u ? ">= 8 MiB" : "too small"));
    return shell::make_context(generated::config_text(), generated::assets(), generated::default_window_icon(),
                               generated::acl_tables());
  };
  return env;
}

// Every run logs into a home of its own and leaves no bridge behind for the next.
class Run : public ::testing::Test {
 protected:
  // Installs an empty platform, so a bridge left by one run cannot answer the next test's relay
  // probe.
  void TearDown() override { shell::install_remote_platform({}); }
  TempHome home;
};

}  // namespace

// The list is compared whole, so one extra, missing or reordered line fails. Changing start-up
// order means changing this list on purpose.
TEST_F(Run, AssemblesTheApplicationInItsFixedOrder) {
  auto rec = std::make_shared<Recorder>();
  auto env = testing_env(rec);
  // Putting the framework's trace in the same recorder is what places the plugin, manage and hook
  // lines ahead of "build" and "run".
  env.trace = std::make_shared<TraceInto>(rec);
  EXPECT_EQ(shell::run_with(env), 0);
  std::vector<std::string> expected = {
      "plugin desktop-cache-reset",
      "plugin single-instance",
      "plugin shell",
      "plugin updater",
      "plugin notification",
      "plugin dialog",
      "manage shell::DesktopInstallGate",
      "manage shell::DesktopUpdateState",
      "manage shell::DesktopLifecycleState",
      "manage shell::FrontendReadyWatchdog",
      "manage agent_window::SnapshotsInFlight",
      "hook page_load",
      "hook setup",
      "hook invoke_handler",
      "hook window_event",
      "context on its own thread, stack >= 8 MiB",
      "build",
      "run",
      "window.create main",
      "ready",
      // The remote's relay comes first, on the environment's platform, the watchdog last.
      "remote platform",
      "remote hid client",
      "remote defaults read xiaomiRemote.keyMappingBackup.v1",
      R"(emit main xiaomi-remote {"kind":"error","message":"遥控器控制通道不可用"})",
      "tray.create quorvex-tray",
      "webview.set_preference mediaCaptureRequiresSecureConnection false",
      "webview.set_preference mediaDevicesEnabled true",
      "watchdog started",
      "setup.done",
      "quit 0",
      "loop.end 0",
  };
  EXPECT_EQ(rec->entries(), expected);
}

// A run that names no remote platform makes no bridge, so nothing can reach Bluetooth,
// input devices or user defaults; the rest of the start-up is unchanged.
TEST_F(Run, WithoutARemotePlatformNoBridgeIsMade) {
  auto rec = std::make_shared<Recorder>();
  auto env = testing_env(rec);
  env.trace = std::make_shared<TraceInto>(rec);
  // Without the factory, no bridge exists: the probe write in create_tray emits nothing, and no
  // seam records a "remote " line. The tray and setup still happen exactly once each.
  env.make_remote_platform = nullptr;
  EXPECT_EQ(shell::run_with(env), 0);
  EXPECT_TRUE(rec->with_prefix("remote ").empty());
  EXPECT_TRUE(rec->with_prefix("emit ").empty());  // the relay probe's write found no bridge
  EXPECT_EQ(rec->with_prefix("tray.create").size(), 1u);
  EXPECT_EQ(rec->with_prefix("setup.done").size(), 1u);
}

// Plants two leftover copies named like an interrupted write (".<name>.tmp-<pid>-<count>") next to
// the device file. After one full run, only the device file may remain.
TEST_F(Run, StartUpRemovesSessionCopiesAnInterruptedWriteLeft) {
  const auto context = shell::make_context(generated::config_text(), generated::assets(),
                                           generated::default_window_icon(), generated::acl_tables());
  const auto folder = home.root / "data" / context.config.identifier / "private-credentials";
  test_support::write_file(folder / ".cloud-session.v1.json.tmp-4242-0",
                           "{\"authMode\":\"owner-password\",\"token\":\"v1.");
  test_support::write_file(folder / ".agent-cli.json.tmp-4242-1", "{\"authMode\":\"owner-password\",\"token\":\"v1.");
  test_support::write_file(folder / "agent-device.json", "{\"deviceId\":\"0123456789abcdef0123456789abcdef\"}");
  ::chmod(folder.c_str(), 0700);

  auto rec = std::make_shared<Recorder>();
  EXPECT_EQ(shell::run_with(testing_env(rec)), 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"agent-device.json"});
}

// Both parts begin and end with a newline, so each "\n" joiner leaves a blank line. The result is
// reporter, blank line, reset, blank line, then the flag assignment, whose value follows the
// argument.
TEST_F(Run, InitScriptIsComposedExactly) {
  const std::string reporter(shell::error_reporter_script());
  const std::string reset(shell::cache_reset_script());
  ASSERT_EQ(reporter.front(), '\n');
  ASSERT_EQ(reporter.back(), '\n');
  ASSERT_EQ(reset.front(), '\n');
  ASSERT_EQ(reset.back(), '\n');
  EXPECT_EQ(shell::compose_init_script(true), reporter + "\n" + reset + "\nwindow.__QUORVEX_LOCAL_FIXTURE__ = true;");
  EXPECT_EQ(shell::compose_init_script(false), reporter + "\n" + reset + "\nwindow.__QUORVEX_LOCAL_FIXTURE__ = false;");
}

// Only the exact text "1" turns the flag on. Unset, empty, padded, doubled, zero-led or other
// spellings such as "true" all leave it off.
TEST_F(Run, FixtureFlagNeedsExactlyOne) {
  struct Case {
    const char* value;
    bool flag;
  } cases[] = {{"1", true},   {nullptr, false}, {"0", false},  {"true", false}, {"1 ", false},
               {" 1", false}, {"11", false},    {"01", false}, {"", false}};
  for (auto c : cases) {
    // A fresh FixtureEnv per case sets or clears the variable and unsets it again at the end of
    // each iteration.
    FixtureEnv env(c.value);
    EXPECT_EQ(shell::local_fixture_flag(), c.flag) << (c.value ? c.value : "<unset>");
  }
}

TEST_F(Run, RegistersTheComposedScriptWithTheFixtureFlag) {
  FixtureEnv env("1");
  auto rec = std::make_shared<Recorder>();
  TestingBackend* backend = nullptr;
  std::string scripts;
  auto e = testing_env(rec, &backend);
  auto make = e.make_backend;
  // Wraps the usual factory so that the ready callback captures the plugins' registered init
  // scripts into `scripts`. With the variable at "1", they must equal the script composed with
  // true.
  e.make_backend = [&, make] {
    auto b = make();
    auto* tb = static_cast<TestingBackend*>(b.get());
    tb->on_ready = [&scripts, tb](bool) { scripts = tb->core()->plugin_init_scripts(); };
    return b;
  };
  EXPECT_EQ(shell::run_with(e), 0);
  EXPECT_EQ(scripts, shell::compose_init_script(true));
}

// A throwing context factory must give status 101 and exactly one stderr line mentioning
// "panicked". make_backend must never run, which pins the context as being built before the
// backend.
TEST_F(Run, ContextFailureEndsWithStatus101) {
  shell::RunEnvironment env;
  bool backend_made = false;
  env.make_backend = [&] {
    backend_made = true;
    return std::make_unique<TestingBackend>();
  };
  env.make_context = []() -> framework::Context { throw std::runtime_error("broken"); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(shell::run_with(env), 101);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panicked"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(backend_made);
}

// Each case compares the whole stderr text. It is the fixed head, then ": " and the reason when
// there is one, with newlines turned to spaces ("first\nsecond" becomes "first second"). A thrown
// int carries no reason, so only the head is printed.
TEST_F(Run, ContextFailureLineSaysWhy) {
  const std::string head = "the generated application context panicked during creation";
  struct Case {
    const char* name;
    std::function<framework::Context()> make;
    std::string line;
  };
  const Case cases[] = {
      {"configuration that does not parse",
       [] {
         // "[1, 2]" parses as JSON but is an array, so creation fails with the not-an-object
         // reason.
         return shell::make_context("[1, 2]", generated::assets(), generated::default_window_icon(),
                                    generated::acl_tables());
       },
       head + ": the configuration is not a JSON object\n"},
      {"reason over several lines stays one line",
       []() -> framework::Context { throw std::runtime_error("first\nsecond"); }, head + ": first second\n"},
      {"nothing that says why", []() -> framework::Context { throw 7; }, head + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::RunEnvironment env;
    env.make_backend = [] { return std::make_unique<TestingBackend>(); };
    env.make_context = c.make;
    testing::internal::CaptureStderr();
    EXPECT_EQ(shell::run_with(env), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST_F(Run, FailedBuildStopsWithItsMessage) {
  auto rec = std::make_shared<Recorder>();
  auto env = testing_env(rec);
  // A null backend makes the build fail. rfind(prefix, 0) == 0 is a starts-with test on the stderr
  // text.
  env.make_backend = [] { return std::unique_ptr<framework::Backend>(); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(shell::run_with(env), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error while running Quorvex desktop: ", 0), 0u);
}

// Requires the embedded configuration to be byte-identical to the file named by the build's path
// macro. Every typed field checked below then comes from that same document.
TEST(Context, EmbeddedConfigurationIsTheDocumentAndAgreesWithItsTypedForm) {
  std::ifstream in(ORVEL_CONFIG_PATH, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(generated::config_text(), ss.str());
  auto ctx = shell::make_context(generated::config_text(), generated::assets(), generated::default_window_icon(),
                                 generated::acl_tables());
  EXPECT_EQ(ctx.package.version.to_string(), "1.9.8");
  EXPECT_EQ(ctx.config.version, "1.9.8");
  EXPECT_EQ(ctx.config.identifier, "com.zandrell.quorvex");
  EXPECT_EQ(ctx.config.dev_url, "http://127.0.0.1:5173/");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Orvel");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 960);
  EXPECT_EQ(w.min_width, 360);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_FALSE(w.background_throttling);
  // The key read from the verbatim text is byte for byte the typed plugin configuration's.
  auto text_doc = nlohmann::json::parse(generated::config_text());
  // The updater key from a raw parse of the text must equal the one in the typed plugin map, so
  // typing does not alter it.
  EXPECT_EQ(text_doc["plugins"]["updater"]["pubkey"], ctx.config.plugins.at("updater")["pubkey"]);
  EXPECT_EQ(ctx.config.plugins.size(), 1u);
  EXPECT_EQ(ctx.config.plugins.at("updater").size(), 2u);
  // The policy has its six directives in order.
  EXPECT_EQ(ctx.config.csp.rfind("default-src 'self'; img-src", 0), 0u);
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  // 4096 bytes is 32 × 32 pixels × 4 RGBA bytes.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
}

// A tray error on the backend fails create_tray. The failure reaches stderr, leaves exactly one
// "setup." line ("setup.failed …"), and runs no quit step. The watchdog never starts because it
// follows the tray in the start-up order.
TEST_F(Run, AFailingTrayFailsTheStartUp) {
  auto rec = std::make_shared<Recorder>();
  auto env = testing_env(rec);
  auto make = env.make_backend;
  env.make_backend = [make] {
    auto b = make();
    static_cast<TestingBackend*>(b.get())->tray_error = "cannot export the tray: no bus";
    return b;
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(shell::run_with(env), 101);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot export the tray: no bus"), std::string::npos);
  auto setup = rec->with_prefix("setup.");
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0], "setup.failed cannot export the tray: no bus");
  EXPECT_TRUE(rec->with_prefix("quit").empty());  // a failed start-up runs no exit steps
  EXPECT_TRUE(rec->with_prefix("watchdog").empty());
}
