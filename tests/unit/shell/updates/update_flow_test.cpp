// The update commands, the shared install sequence and the watchdog, over the testing
// backend with a scripted engine, installer and restart.
#include "shell/updates/update_flow.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop_updates/digest.hpp"
#include "desktop_updates/limits.hpp"
#include "desktop_updates/minisign.hpp"
#include "desktop_updates/progress.hpp"
#include "framework/generated.hpp"
#include "framework/testing/testing_backend.hpp"
#include "held_workers.hpp"
#include "shell/app/embedded_context.hpp"
#include "shell/app/page_commands.hpp"
#include "shell/ipc/dispatcher.hpp"
#include "shell/maker_config.hpp"
#include "shell/updates/watchdog.hpp"
#include "temp_home.hpp"
#include "text/base64.hpp"

namespace {

using namespace std::chrono_literals;
using base::Result;
using framework::Update;
using shell::DesktopInstallGate;
using shell::DesktopUpdateState;

// The default release is exactly one patch above current_version, and its URL is dereferenced on
// the assumption that parsing succeeds.
Update release(std::string version = "1.9.9") {
  Update u;
  u.version = std::move(version);
  u.current_version = "1.9.8";
  u.download_url = *url::parse("https://mirror.example/releases/orvel.tar.gz");
  return u;
}

// A gate a test opens once: the scripted step waits on it on its worker thread.
class Gate {
 public:
  // open may be called only once, because a second set_value on the promise throws; wait may be
  // called from any number of threads through the shared future.
  void open() { promise_.set_value(); }
  void wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
  // The future is initialised from promise_, which only works because promise_ is declared first.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// The engine, installer and restart as a test scripts them, with what they saw.
struct Script {
  std::mutex m;
  // By default every check finds release(), the same "1.9.9" the tests pass as the expected
  // version.
  Result<std::optional<Update>> found = std::optional<Update>(release());
  Result<std::uint64_t> build = std::uint64_t{5};  // the length of the build the download hands over
  // A default-constructed Result<void> counts as a successful install in these tests.
  Result<void> installed;
  std::function<void()> during_check;
  Gate* hold_download = nullptr;                            // the download waits for this gate
  std::promise<void> download_began;                        // set when the download starts
  std::function<void(DesktopUpdateState&)> after_download;  // runs as the download returns
  std::function<void(DesktopUpdateState&)> during_install;
  std::function<void(const framework::AppHandle&)> during_tidy;
  // The state pointer is set in SetUp once the harness exists; the hooks below dereference it
  // without checking.
  DesktopUpdateState* state = nullptr;
  std::vector<std::string> calls;
  // restart catches the future_error from a second set_value, so a script can see more than one
  // restart without throwing.
  std::promise<void> restarted;

  // The mutex is needed because download and install record calls on worker threads while the test
  // reads them.
  void note(std::string call) {
    std::lock_guard lock(m);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m);
    return calls;
  }
};

class Scripted final : public shell::UpdateServices {
 public:
  explicit Scripted(Script& s) : s_(s) {}

  // A wait of zero makes the watchdog go on to its check at once.
  std::chrono::milliseconds frontend_ready_wait(const framework::AppHandle&) const override { return 0ms; }
  Result<std::optional<Update>> check(const framework::AppHandle&) const override {
    s_.note("check");
    if (s_.during_check) s_.during_check();
    return s_.found;
  }
  Result<desktop_updates::BuildFile> download(const framework::AppHandle&, const Update& u,
                                              const std::filesystem::path& dir,
                                              const std::atomic<bool>& cancel) const override {
    s_.note("download " + u.version + " into " + dir.filename().string());
    // Setting download_began twice throws, which is why the tests assign a fresh promise before
    // every new flow.
    s_.download_began.set_value();
    if (s_.hold_download) s_.hold_download->wait();
    if (s_.after_download) s_.after_download(*s_.state);
    // The cancel flag is read only after the hold and the after_download hook, so a cancel made
    // while the download is held ends it with the cancellation error.
    if (auto c = desktop_updates::cancelled(cancel); !c) return base::err(c.error());
    if (!s_.build) return s_.build.failure();
    // The build handed over has no file descriptor, the scripted length and a 64-character digest
    // text.
    return desktop_updates::BuildFile{sys::unique_fd(), *s_.build, std::string(64, 'a')};
  }
  Result<void> install(const framework::AppHandle&, const Update& u,
                       const desktop_updates::BuildFile& build) const override {
    s_.note("install " + u.version + " " + std::to_string(build.size) + " bytes");
    if (s_.during_install) s_.during_install(*s_.state);
    return s_.installed;
  }
  void tidy(const framework::AppHandle& app) const override {
    if (s_.during_tidy) s_.during_tidy(app);
  }
  void restart(const framework::AppHandle&) const override {
    s_.note("restart");
    try {
      s_.restarted.set_value();
    } catch (const std::future_error&) {
    }
  }

 private:
  Script& s_;
};

class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services hold a reference to script_. script_ is declared before services_ and harness_,
    // so it is destroyed after both of them.
    auto services = std::make_shared<const Scripted>(script_);
    std::shared_ptr<const shell::CommandTable> table = shell::page_command_table(services);
    framework::Builder b;
    // These are the three pieces of application state that the commands, the install sequence and
    // the watchdog read.
    b.manage<DesktopInstallGate>();
    b.manage<DesktopUpdateState>();
    b.manage<shell::FrontendReadyWatchdog>();
    // Every invocation goes through dispatch with the page command table built over the scripted
    // services.
    b.invoke_handler([table](const framework::AppHandle& app, const framework::Invocation& inv,
                             framework::Responder r) { return shell::dispatch(table, app, inv, std::move(r)); });
    harness_ = std::make_unique<framework::testing::Harness>(std::move(b), framework::testing::test_context());
    services_ = services;
    // state() goes through the harness, so the pointer can only be set after harness_ has been
    // made.
    script_.state = &state();
  }
  void TearDown() override { harness_->stop(); }

  framework::AppHandle app() { return harness_->handle(); }
  DesktopUpdateState& state() { return app().state<DesktopUpdateState>(); }
  DesktopInstallGate& gate() { return app().state<DesktopInstallGate>(); }
  Result<void> install(const std::string& expected = "1.9.9") {
    return shell::install_desktop_update(app(), *services_, expected, state(), gate());
  }
  std::vector<std::string> events() { return harness_->recorder().with_prefix("emit"); }
  // True when the gate can be taken right now, that is, when neither a flow nor a tidy holds it.
  bool gate_free() { return static_cast<bool>(gate().lock.try_lock()); }
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    // For each log line, everything up to and including " desktop " is cut off (9 is the length of
    // that marker), so "... desktop installing 1.9.9 unattended" becomes "installing 1.9.9
    // unattended". A line without the marker is kept whole.
    std::ifstream in(*app().path().app_log_dir() / "frontend.log");
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(" desktop ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 9));
    }
    return out;
  }

  // TempHome is the first member, so it is made before the harness and outlives it, and both the
  // cache and the log live under it.
  test_support::TempHome home_;
  Script script_;
  std::shared_ptr<const shell::UpdateServices> services_;
  std::unique_ptr<framework::testing::Harness> harness_;
};

// This is the only event a successful install emits, sent to every window ("*"), with 5 bytes
// being the scripted build length.
const std::string kInstalling =
    "emit * desktop-update-progress {\"stage\":\"installing\",\"downloadedBytes\":5,\"totalBytes\":5,\"percent\":100,"
    "\"bytesPerSecond\":null,\"remainingSeconds\":null,\"source\":null,\"incremental\":false}";

// The fixed form writes the hour without a leading zero, always at least one fraction digit
// (".0"), a year padded to four digits, and the offset as ±HH:MM:SS.
TEST(PubDateText, KeepsTheOffsetAndWritesTheFixedForm) {
  struct Case {
    const char* manifest;
    const char* text;
  };
  const Case cases[] = {
      {"2025-06-01T08:05:09.25+08:00", "2025-06-01 8:05:09.25 +08:00:00"},
      {"2025-06-01T12:30:00Z", "2025-06-01 12:30:00.0 +00:00:00"},
      {"2025-12-31T23:59:59.123456789-05:30", "2025-12-31 23:59:59.123456789 -05:30:00"},
      {"2025-01-02T00:00:00.000000001-00:01", "2025-01-02 0:00:00.000000001 -00:01:00"},
      {"0999-03-04T10:11:12.5+14:00", "0999-03-04 10:11:12.5 +14:00:00"},
      {"0007-03-04T01:02:03-23:59", "0007-03-04 1:02:03.0 -23:59:00"},
      {"0000-01-01T00:00:00+00:00", "0000-01-01 0:00:00.0 +00:00:00"},
  };
  for (const auto& c : cases) {
    const auto t = framework::parse_rfc3339(c.manifest);
    ASSERT_TRUE(t) << c.manifest;
    EXPECT_EQ(shell::pub_date_text(*t), c.text) << c.manifest;
  }
  framework::OffsetDateTime negative;
  negative.year = -44;
  negative.month = 3;
  negative.day = 15;
  negative.offset_minutes = -90;
  // A negative year is built by hand; with an offset of -90 minutes it prints the minus sign
  // before the padded year and the offset as -01:30:00.
  EXPECT_EQ(shell::pub_date_text(negative), "-0044-03-15 0:00:00.0 -01:30:00");
}

TEST(EnsureExpectedUpdateVersion, BlankOrAnyDifferenceIsAChangedVersion) {
  struct Case {
    const char* expected;
    bool ok;
  };
  // Only the exact text passes. Blank texts, including non-ASCII spaces, surrounding whitespace, a
  // "v" prefix, a different number and a trailing zero-width character all fail with the same
  // code.
  const Case cases[] = {
      {"1.9.9", true},   {"", false},       {" ", false},      {"\t\n", false},   {"\u3000\u00a0", false},
      {" 1.9.9", false}, {"1.9.9 ", false}, {"v1.9.9", false}, {"1.9.10", false}, {"1.9.9\u200b", false},
  };
  for (const auto& c : cases) {
    const auto r = shell::ensure_expected_update_version(c.expected, "1.9.9");
    EXPECT_EQ(r.ok(), c.ok) << '"' << c.expected << '"';
    if (!r) {
      EXPECT_EQ(r.error(), "desktop_update_version_changed");
    }
  }
  // A blank expected text is refused even where the found version is the same blank.
  EXPECT_FALSE(shell::ensure_expected_update_version(" ", " ").ok());
}

TEST(EnsureExpectedUpdateVersion, BytesThatAreNoUtf8CountAsSomething) {
  // Compared with themselves, so that only the blank test can refuse them.
  const std::pair<std::string_view, bool> cases[] = {
      {"\xff", true},
      {" \x80", true},
      {"\xe3\x80", true},               // an ideographic space cut short
      {"\xe3\x80\x80\xc2", true},       // an ideographic space, then a cut sequence
      {"\xc0\xa0", true},               // a space written in two bytes
      {"\xe0\x80\xa0", true},           // and in three
      {"\xed\xa0\x80", true},           // a surrogate
      {"\xe3\x80\x80\xc2\xa0", false},  // well-formed white space only
  };
  // A text counts as blank only when all of it is well-formed whitespace; any malformed sequence
  // makes it non-blank, and it then passes because it equals itself.
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(shell::ensure_expected_update_version(text, text).ok(), ok) << ::testing::PrintToString(text);
  }
}

TEST(UpdateFlowClaim, OneFlowAtATimeGivingBusyBackUnlessItInstalled) {
  DesktopUpdateState state;
  state.cancel_requested = true;
  {
    // Taking the claim sets busy and clears any earlier cancel request.
    auto claim = shell::UpdateFlowClaim::take(state);
    ASSERT_TRUE(claim);
    EXPECT_TRUE(state.busy.load());
    EXPECT_FALSE(state.cancel_requested.load());  // a request from before the flow has no effect on it

    state.cancel_requested = true;
    EXPECT_FALSE(shell::UpdateFlowClaim::take(state));  // a second flow stands back
    EXPECT_TRUE(state.busy.load());
    EXPECT_TRUE(state.cancel_requested.load());  // and touches nothing

    auto moved = std::move(claim);
    // Resetting the moved-from claim releases nothing, because moved now owns busy.
    claim.reset();  // what was moved from gives nothing back
    EXPECT_TRUE(state.busy.load());
  }
  EXPECT_FALSE(state.busy.load());
  EXPECT_TRUE(state.cancel_requested.load());  // never cleared as a flow ends

  {
    auto claim = shell::UpdateFlowClaim::take(state);
    ASSERT_TRUE(claim);
    // keep_after_install makes the claim's end leave busy set.
    claim->keep_after_install();
  }
  EXPECT_TRUE(state.busy.load());  // the application restarts with busy still set
  // Once a claim has been kept, no other flow can start in this run of the application.
  EXPECT_FALSE(shell::UpdateFlowClaim::take(state));
}

TEST(ShippedUpdateEnvironment, TheEmbeddedConfigurationsKeyAndTheMakersMirrors) {
  const auto context = shell::make_context(generated::config_text(), generated::assets(),
                                           generated::default_window_icon(), generated::acl_tables());
  const auto env = shell::shipped_update_environment(context);
  EXPECT_EQ(env.updater_pubkey.size(), 152u);
  const auto decoded = text::base64_decode(env.updater_pubkey);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(desktop_updates::parse_minisign_public_key(desktop_updates::as_text(*decoded)));
  // The maker's mirrors come in a fixed order: object storage first, then the site.
  EXPECT_EQ(env.mirror_bases[0], shell::maker::kObjectStorageMirror);
  EXPECT_EQ(env.mirror_bases[1], shell::maker::kSiteMirror);
  EXPECT_EQ(env.allow_insecure_transport, shell::maker::kAllowInsecureTransport);
  EXPECT_EQ(env.platform_key, framework::current_target());
}

TEST(PageProgress, GoesToEveryWindow) {
  framework::testing::Harness h(framework::Builder(), framework::testing::test_context());
  // installing_progress(3) reports 3 of 3 bytes at 100 percent, and page_progress sends it to
  // every window, shown as the "*" target.
  desktop_updates::emit(shell::page_progress(h.handle()), desktop_updates::installing_progress(3));
  EXPECT_EQ(h.recorder().with_prefix("emit "),
            std::vector<std::string>{
                R"(emit * desktop-update-progress {"stage":"installing","downloadedBytes":3,"totalBytes":3,)"
                R"("percent":100,"bytesPerSecond":null,"remainingSeconds":null,"source":null,"incremental":false})"});
}

TEST_F(Updates, CheckAnswersTheRecordInItsMemberOrderWithNulls) {
  script_.found = std::optional<Update>();
  // Absent fields are written as null rather than left out, and the members keep a fixed order.
  EXPECT_EQ(harness_->invoke("check_desktop_update").body,
            R"({"currentVersion":"1.9.8","available":false,"version":null,"notes":null,"pubDate":null})");

  auto u = release();
  script_.found = std::optional<Update>(u);
  EXPECT_EQ(harness_->invoke("check_desktop_update").body,
            R"({"currentVersion":"1.9.8","available":true,"version":"1.9.9","notes":null,"pubDate":null})");

  u.notes = "修复\n若干问题";
  u.pub_date = framework::parse_rfc3339("2025-06-01T08:05:09.25+08:00");
  script_.found = std::optional<Update>(u);
  EXPECT_EQ(harness_->invoke("check_desktop_update").body,
            R"({"currentVersion":"1.9.8","available":true,"version":"1.9.9","notes":"修复\n若干问题",)"
            R"("pubDate":"2025-06-01 8:05:09.25 +08:00:00"})");

  // A failed check becomes a failed answer whose body is the bare code, and busy stays clear.
  script_.found = base::err(std::string(desktop_updates::kCheckFailed));
  const auto failed = harness_->invoke("check_desktop_update");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.body, "desktop_update_check_failed");
  EXPECT_FALSE(state().busy.load());
}

TEST_F(Updates, ASuccessfulInstallEmitsInstallingRestartsAndNeverAnswers) {
  std::optional<framework::testing::Answer> answer;
  std::promise<void> answered;
  harness_->on_main([&] {
    // handle_ipc is called directly instead of invoke, because invoke would wait for an answer
    // that a successful install never sends.
    harness_->backend().core()->handle_ipc(
        {"install_desktop_update", R"({"expectedVersion":"1.9.9"})", "main", framework::OriginKind::Local},
        framework::Responder([&](bool ok, std::string body) {
          answer = framework::testing::Answer{ok, body};
        }));
  });
  // The restart is the last step of a successful flow, so the harness is stopped only after it.
  script_.restarted.get_future().wait();
  harness_->stop();
  app().runtime().shutdown();  // the install task has ended and dropped its responder
  // gtest evaluates the streamed body only when the expectation fails, which is exactly when
  // answer holds a value.
  EXPECT_FALSE(answer.has_value()) << answer->body;
  EXPECT_EQ(script_.seen(),
            (std::vector<std::string>{"check", "download 1.9.9 into updates", "install 1.9.9 5 bytes", "restart"}));
  EXPECT_EQ(events(), std::vector<std::string>{kInstalling});
  // busy stays set because the claim was kept for the restart, while the gate is released.
  EXPECT_TRUE(state().busy.load());
  EXPECT_TRUE(gate_free());
}

TEST_F(Updates, FailuresReachThePageAsTheirCodeWithBusyClearedAndTheGateFree) {
  struct Case {
    const char* name;
    std::function<void(Script&)> arrange;
    std::string expected_version;
    std::string code;
    bool installing_event;
  };
  // Only "install failed" emits the installing event, because it is the only case that gets past
  // the download; the others stop at the check, the version comparison or the download.
  const Case cases[] = {
      {"check failed", [](Script& s) { s.found = base::err(std::string(desktop_updates::kCheckFailed)); }, "1.9.9",
       "desktop_update_check_failed", false},
      {"configuration", [](Script& s) { s.found = base::err(std::string(desktop_updates::kConfigurationInvalid)); },
       "1.9.9", "desktop_update_configuration_invalid", false},
      {"nothing newer", [](Script& s) { s.found = std::optional<Update>(); }, "1.9.9", "desktop_update_not_available",
       false},
      {"a newer release appeared", [](Script& s) { s.found = std::optional<Update>(release("1.9.10")); }, "1.9.9",
       "desktop_update_version_changed", false},
      {"blank expected version", [](Script&) {}, " \t", "desktop_update_version_changed", false},
      {"download failed", [](Script& s) { s.build = base::err(std::string(desktop_updates::kDownloadFailed)); },
       "1.9.9", "desktop_update_download_failed", false},
      {"signature invalid", [](Script& s) { s.build = base::err(std::string(desktop_updates::kSignatureInvalid)); },
       "1.9.9", "desktop_update_signature_invalid", false},
      {"install failed", [](Script& s) { s.installed = base::err("No space left on device"); }, "1.9.9",
       "desktop_update_install_failed", true},
  };
  for (const auto& c : cases) {
    Script& s = script_;
    s.found = std::optional<Update>(release());
    s.build = std::uint64_t{5};
    // Each case starts from the defaults, and download_began is renewed because the previous case
    // may have set it.
    s.installed = {};
    s.download_began = {};
    c.arrange(s);
    // The recorder is cleared so that each case counts only its own events.
    harness_->recorder().clear();
    const auto answer =
        harness_->invoke("install_desktop_update", framework::Json{{"expectedVersion", c.expected_version}}.dump());
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.body, c.code) << c.name;
    EXPECT_FALSE(state().busy.load()) << c.name;
    EXPECT_TRUE(gate_free()) << c.name;
    EXPECT_EQ(events().size(), c.installing_event ? 1u : 0u) << c.name;
  }
  // No case in the table reached a restart.
  EXPECT_EQ(std::count(script_.calls.begin(), script_.calls.end(), "restart"), 0);
}

TEST_F(Updates, AFlowThatThrowsGivesBusyBackSoTheNextMayStart) {
  const auto boom = [] { throw std::runtime_error("boom"); };
  const std::pair<const char*, std::function<void(Script&)>> cases[] = {
      {"in the check", [boom](Script& s) { s.during_check = boom; }},
      {"in the download", [boom](Script& s) { s.after_download = [boom](DesktopUpdateState&) { boom(); }; }},
      {"in the install", [boom](Script& s) { s.during_install = [boom](DesktopUpdateState&) { boom(); }; }},
  };
  for (const auto& [name, arrange] : cases) {
    arrange(script_);
    const auto answer = harness_->invoke("install_desktop_update", R"({"expectedVersion":"1.9.9"})");
    EXPECT_EQ(answer.body, "install_desktop_update failed: boom") << name;
    EXPECT_FALSE(state().busy.load()) << name;
    EXPECT_TRUE(gate_free()) << name;

    script_.download_began = {};
    // The watchdog lets the same exception out, and it too gives busy and the gate back.
    EXPECT_THROW(shell::frontend_ready_watchdog(app(), *services_), std::runtime_error) << name;
    EXPECT_FALSE(state().busy.load()) << name;
    EXPECT_TRUE(gate_free()) << name;

    script_.during_check = nullptr;
    script_.after_download = nullptr;
    script_.during_install = nullptr;
    script_.download_began = {};
    // With the hooks removed, a clean install succeeds, which shows that the throw left nothing
    // held.
    EXPECT_TRUE(install().ok()) << name;
    EXPECT_TRUE(state().busy.load()) << name;  // kept after the install
    // busy is cleared by hand because the kept claim would otherwise block the next case.
    state().busy = false;                      // as the restarted application starts
    script_.download_began = {};
  }
}

TEST_F(Updates, AMissingOrMistypedExpectedVersionIsRefusedBeforeTheFlow) {
  // A missing field, a number and a null are all refused, with a message that names the field.
  for (const char* payload : {"{}", R"({"expectedVersion":9})", R"({"expectedVersion":null})"}) {
    const auto answer = harness_->invoke("install_desktop_update", payload);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("expectedVersion"), std::string::npos) << answer.body;
  }
  // Bytes that are no UTF-8 (here a space written in two bytes) never reach the blank
  // test: the arguments' reader refuses them.
  EXPECT_FALSE(harness_->invoke("install_desktop_update", "{\"expectedVersion\":\"\xc0\xa0\"}").ok);
  state().cancel_requested = true;
  EXPECT_FALSE(harness_->invoke("install_desktop_update", "{}").ok);
  EXPECT_TRUE(state().cancel_requested.load());  // no flow started, so nothing was cleared
  EXPECT_TRUE(script_.seen().empty());
}

TEST_F(Updates, ASecondInstallWhileOneRunsIsRejectedAndLeavesBusyToTheFirst) {
  Gate release_download;
  script_.hold_download = &release_download;
  script_.installed = base::err("fails, to end the first flow with an answer");
  // The first flow runs on its own thread and holds busy while its download waits on the gate.
  auto first = std::async(std::launch::async, [&] { return install(); });
  script_.download_began.get_future().wait();

  const auto second = harness_->invoke("install_desktop_update", R"({"expectedVersion":"1.9.9"})");
  // The second request gets "desktop_update_already_running" and does not clear the first flow's
  // busy.
  EXPECT_EQ(second.body, "desktop_update_already_running");
  EXPECT_TRUE(state().busy.load());

  release_download.open();
  // The first flow ends with the scripted install failure, and its claim gives busy back.
  EXPECT_EQ(first.get().error(), "desktop_update_install_failed");
  EXPECT_FALSE(state().busy.load());
}

TEST_F(Updates, CancelBeforeTheFlowHasNoEffectOnIt) {
  // The cancel command answers null and only sets the flag; the install that follows clears it as
  // it claims the flow and runs on to the restart.
  EXPECT_EQ(harness_->invoke("cancel_desktop_update").body, "null");
  EXPECT_TRUE(state().cancel_requested.load());
  EXPECT_TRUE(install().ok());
  EXPECT_FALSE(state().cancel_requested.load());
  EXPECT_EQ(script_.seen().back(), "restart");
}

TEST_F(Updates, CancelDuringTheDownloadEndsTheFlowSoANewOneMayStart) {
  Gate release_download;
  script_.hold_download = &release_download;
  auto flow = std::async(std::launch::async, [&] { return install(); });
  script_.download_began.get_future().wait();
  // The cancel arrives while the download is held, so the cancel check after the hold ends the
  // flow before any installing event.
  EXPECT_EQ(harness_->invoke("cancel_desktop_update").body, "null");
  release_download.open();
  EXPECT_EQ(flow.get().error(), "desktop_update_cancelled");
  EXPECT_FALSE(state().busy.load());
  EXPECT_TRUE(gate_free());
  EXPECT_TRUE(events().empty());

  script_.hold_download = nullptr;
  script_.download_began = {};
  // The hold is cleared and download_began renewed, so a fresh flow can start and succeed.
  EXPECT_TRUE(install().ok());
}

TEST_F(Updates, CancelAfterTheDownloadOrWhileWaitingForTheGateStopsBeforeInstalling) {
  // The download finished just before the request came.
  script_.after_download = [](DesktopUpdateState& s) { s.cancel_requested = true; };
  EXPECT_EQ(install().error(), "desktop_update_cancelled");
  EXPECT_TRUE(events().empty());

  // The flow waits for the gate while the request comes.
  script_.after_download = nullptr;
  script_.download_began = {};
  // The test holds the gate, so the flow blocks at the gate once its download is done.
  auto held = gate().lock.lock();
  std::promise<void> download_done;
  script_.after_download = [&](DesktopUpdateState&) { download_done.set_value(); };
  auto flow = std::async(std::launch::async, [&] { return install(); });
  download_done.get_future().wait();
  // The request comes while the flow waits at the gate; once the gate is unlocked, the flow sees
  // the request before installing.
  state().cancel_requested = true;
  held.unlock();
  EXPECT_EQ(flow.get().error(), "desktop_update_cancelled");
  EXPECT_FALSE(state().busy.load());
  EXPECT_TRUE(gate_free());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(std::count(script_.calls.begin(), script_.calls.end(), "restart"), 0);
}

TEST_F(Updates, CancelOnceInstallingHasNoEffect) {
  // A request made during the install is ignored; the flow still emits the installing event and
  // restarts.
  script_.during_install = [](DesktopUpdateState& s) { s.cancel_requested = true; };
  EXPECT_TRUE(install().ok());
  EXPECT_EQ(events(), std::vector<std::string>{kInstalling});
  EXPECT_EQ(script_.seen().back(), "restart");
}

TEST_F(Updates, WatchdogLeavesOneLinePerOutcome) {
  struct Case {
    const char* name;
    std::function<void(Script&, DesktopUpdateState&)> arrange;
    std::vector<std::string> lines;
    bool restarted;
    bool busy_after;
  };
  const std::string not_ready(shell::kWatchdogNotReady);
  // Each case gives the expected log lines, whether a restart happened and busy afterwards. A
  // ready page logs nothing. When another flow runs, only the not-ready line appears and that
  // flow's busy stays set. A successful unattended install keeps busy for the restart.
  const Case cases[] = {
      {"page ready", [](Script&, DesktopUpdateState& st) { st.frontend_ready = true; }, {}, false, false},
      {"nothing newer",
       [](Script& s, DesktopUpdateState&) { s.found = std::optional<Update>(); },
       {not_ready, "no newer version available; the window stays as it is"},
       false,
       false},
      {"check failed",
       [](Script& s, DesktopUpdateState&) { s.found = base::err(std::string(desktop_updates::kCheckFailed)); },
       {not_ready, "update check failed: desktop_update_check_failed"},
       false,
       false},
      {"another flow runs", [](Script&, DesktopUpdateState& st) { st.busy = true; }, {not_ready}, false, true},
      {"download failed",
       [](Script& s, DesktopUpdateState&) { s.build = base::err(std::string(desktop_updates::kDownloadFailed)); },
       {not_ready, "installing 1.9.9 unattended", "unattended update failed: desktop_update_download_failed"},
       false,
       false},
      {"cancelled by a page that came alive",
       [](Script& s, DesktopUpdateState&) {
         s.after_download = [](DesktopUpdateState& st) { st.cancel_requested = true; };
       },
       {not_ready, "installing 1.9.9 unattended", "unattended update failed: desktop_update_cancelled"},
       false,
       false},
      {"installed despite an earlier cancel request",
       [](Script&, DesktopUpdateState& st) { st.cancel_requested = true; },
       {not_ready, "installing 1.9.9 unattended"},
       true,
       true},
  };
  for (const auto& c : cases) {
    test_support::TempHome home;  // a fresh log per case
    script_.found = std::optional<Update>(release());
    script_.build = std::uint64_t{5};
    script_.after_download = nullptr;
    script_.download_began = {};
    script_.calls.clear();
    state().busy = false;
    state().cancel_requested = false;
    state().frontend_ready = false;
    c.arrange(script_, state());
    // Called synchronously here, so every outcome is already logged when it returns.
    shell::frontend_ready_watchdog(app(), *services_);
    EXPECT_EQ(log_messages(), c.lines) << c.name;
    EXPECT_EQ(std::count(script_.calls.begin(), script_.calls.end(), "restart"), c.restarted ? 1 : 0) << c.name;
    EXPECT_EQ(state().busy.load(), c.busy_after) << c.name;
  }
}

TEST_F(Updates, TheEnginesCheckImportsTheSeedOfTheApplicationsUpdateCache) {
  // The cache lives under the home's cache directory, inside the application identifier's
  // "updates" directory.
  const auto updates = home_.root / "cache" / "com.example.test" / "updates";
  EXPECT_EQ(shell::update_cache_dir(app()), updates);
  std::filesystem::create_directories(updates);
  std::ofstream(updates / "installer-seed.bin") << "seed build";
  // Mirrors that nobody answers: the check fails, after the import.
  const shell::EngineUpdateServices services([](const framework::AppHandle&) {
    desktop_updates::Environment env;
    env.mirror_bases = {"https://127.0.0.1:1", "https://127.0.0.1:1/site"};
    return env;
  });
  const auto found = services.check(app());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "desktop_update_check_failed");
  EXPECT_FALSE(std::filesystem::exists(updates / "installer-seed.bin"));
  // The seed is renamed to the digest of its contents plus ".bin".
  EXPECT_TRUE(std::filesystem::exists(updates / (*desktop_updates::digest(std::string_view("seed build")) + ".bin")));
}

TEST_F(Updates, TheTidyRunsOffTheMainThreadHoldingTheInstallGate) {
  std::promise<std::pair<bool, bool>> seen;  // {gate held, on the main thread}
  script_.during_tidy = [&](const framework::AppHandle& app) {
    // This records, from inside the tidy, whether the gate is held (try_lock fails) and whether
    // the tidy runs on the main thread.
    seen.set_value({!gate().lock.try_lock(), app.on_main_thread()});
  };
  shell::spawn_install_tidy(app(), services_);
  const auto [gate_held, on_main] = seen.get_future().get();
  EXPECT_TRUE(gate_held);
  EXPECT_FALSE(on_main);
}

TEST_F(Updates, TheCheckAndTheInstallGoOnWhileEveryWorkerIsHeld) {
  // Every runtime worker is kept busy, so the check and the install must finish without one; the
  // 10 s limits turn a hang into a failure.
  test_support::HeldWorkers held(app().runtime());
  ASSERT_TRUE(held.all_held());
  const auto checked = harness_->invoke("check_desktop_update", "{}", "main", framework::OriginKind::Local, 10s);
  EXPECT_EQ(checked.body,
            R"({"currentVersion":"1.9.8","available":true,"version":"1.9.9","notes":null,"pubDate":null})");

  // The install waits for the gate, still without a worker.
  auto at_gate = std::make_shared<std::promise<void>>();
  script_.after_download = [at_gate](DesktopUpdateState&) { at_gate->set_value(); };
  // Holding the gate shows the install gets as far as the gate without a worker.
  auto gate_held = gate().lock.lock();
  harness_->on_main([&] {
    harness_->backend().core()->handle_ipc(
        {"install_desktop_update", R"({"expectedVersion":"1.9.9"})", "main", framework::OriginKind::Local},
        framework::Responder([](bool, const std::string&) {}));
  });
  ASSERT_EQ(at_gate->get_future().wait_for(10s), std::future_status::ready);
  gate_held.unlock();
  ASSERT_EQ(script_.restarted.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(events(), std::vector<std::string>{kInstalling});
}

TEST_F(Updates, TheSpawnedWatchdogRunsAfterItsWaitWhileEveryWorkerIsHeld) {
  test_support::HeldWorkers held(app().runtime());
  ASSERT_TRUE(held.all_held());
  Gate release_download;
  script_.hold_download = &release_download;
  // The scripted services wait 0 ms.
  shell::spawn_frontend_ready_watchdog(app(), services_);
  // While the unattended flow waits on the network, timers still fire.
  const bool downloading = script_.download_began.get_future().wait_for(10s) == std::future_status::ready;
  auto fired = std::make_shared<std::promise<void>>();
  // after returns a nonzero id when the timer is scheduled, and the && keeps the timer from being
  // scheduled at all unless the download began.
  const bool timer_fired = downloading && app().runtime().after(0ms, [fired] { fired->set_value(); }) != 0 &&
                           fired->get_future().wait_for(10s) == std::future_status::ready;
  // The download is released before the expectations, so the unattended flow can end whatever they
  // find.
  release_download.open();
  EXPECT_TRUE(downloading);
  EXPECT_TRUE(timer_fired);
  ASSERT_EQ(script_.restarted.get_future().wait_for(10s), std::future_status::ready);
  // The spawned watchdog logs the not-ready line and then the unattended install.
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{std::string(shell::kWatchdogNotReady), "installing 1.9.9 unattended"}));
}

// A watchdog belongs to its application: a second application in the process gets one
// of its own, and starting an application's watchdog again starts nothing more.
TEST(Watchdog, EachApplicationStartsItsOwnOnce) {
  test_support::TempHome home;
  struct Application {
    Script script;
    std::shared_ptr<const shell::UpdateServices> services;
    std::unique_ptr<framework::testing::Harness> harness;
  };
  // Both applications share the one TempHome made above.
  std::array<Application, 2> apps;
  for (auto& a : apps) {
    a.script.found = std::optional<Update>();  // nothing newer: the watchdog checks, logs and ends
    a.services = std::make_shared<const Scripted>(a.script);
    framework::Builder b;
    b.manage<DesktopInstallGate>();
    b.manage<DesktopUpdateState>();
    b.manage<shell::FrontendReadyWatchdog>();
    a.harness = std::make_unique<framework::testing::Harness>(std::move(b), framework::testing::test_context());
  }
  shell::spawn_frontend_ready_watchdog(apps[0].harness->handle(), apps[0].services);
  shell::spawn_frontend_ready_watchdog(apps[1].harness->handle(), apps[1].services);
  // Spawning again for the first application starts nothing more, so each script sees exactly one
  // check.
  shell::spawn_frontend_ready_watchdog(apps[0].harness->handle(), apps[0].services);
  for (auto& a : apps) {
    // Timers fire in the order they fall due, so once this one has, every watchdog's
    // wait (0 ms in the script) has handed its flow on; the shutdown lets those finish.
    framework::Runtime& runtime = a.harness->handle().runtime();
    std::promise<void> fired;
    ASSERT_NE(runtime.after(0ms, [&fired] { fired.set_value(); }), 0u);
    fired.get_future().wait();
    // The shutdown lets the spawned flows finish before their calls are read.
    runtime.shutdown();
    EXPECT_EQ(a.script.seen(), std::vector<std::string>{"check"});
  }
  for (auto& a : apps) a.harness->stop();
}

}  // namespace
