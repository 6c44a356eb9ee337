/*
 * Checks allow_microphone_capture against the fake web view of the main window on the testing
 * backend. The tests cover which preference keys it sets, the single line it writes to the
 * frontend log with those keys in a fixed order, and what happens when a key is refused or the web
 * view is gone. Each case builds its own TempHome and Harness after setting or unsetting
 * QUORVEX_DESKTOP_MOCK_CAPTURE. The fake reports stored values as "<fake ...>" and a refused key
 * as an exception text.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/testing/testing_backend.hpp"
#include "shell/app/media_preferences.hpp"
#include "shell/diagnostics/log.hpp"
#include "temp_home.hpp"

namespace {

using framework::testing::Harness;
using test_support::TempHome;

// Runs the preference step against the fake web view of "main" and returns the log's
// lines that carry it.
std::string preference_log_line(Harness& h) {
  auto main = h.handle().get_window("main");
  EXPECT_TRUE(main.has_value());
  // Starts as an error, so a step that never ran on the main thread fails the check below.
  base::Result<void> applied = base::err("not run");
  h.on_main([&] { applied = shell::allow_microphone_capture(h.handle(), *main); });
  EXPECT_TRUE(applied) << applied.error();
  auto dir = h.handle().path().app_log_dir();
  EXPECT_TRUE(dir);
  const std::string log = test_support::read_file(*dir / shell::kFrontendLogName);
  const auto at = log.find(" desktop webkit preferences: ");
  if (at == std::string::npos) return "no preference line in: " + log;
  // Cuts from just after the space before "desktop" to the end of that line; with no newline after
  // it, the length wraps to a huge value and substr stops at the end of the log.
  return log.substr(at + 1, log.find('\n', at) - at - 1);
}

struct Case {
  const char* mock;  // nullptr: unset
  const char* line;
};

TEST(AllowMicrophoneCapture, LogsOneEntryPerKeyInOrderAndMockCaptureOnlyForExactlyOne) {
  // The mock key is added only for exactly "1"; "true", " 1" with a leading space and an unset
  // variable all leave it out.
  const Case cases[] = {
      {nullptr,
       "desktop webkit preferences: mediaCaptureRequiresSecureConnection=<fake false> "
       "mediaDevicesEnabled=<fake true>"},
      {"1",
       "desktop webkit preferences: mediaCaptureRequiresSecureConnection=<fake false> "
       "mediaDevicesEnabled=<fake true> mockCaptureDevicesEnabled=<fake true>"},
      {"true",
       "desktop webkit preferences: mediaCaptureRequiresSecureConnection=<fake false> "
       "mediaDevicesEnabled=<fake true>"},
      {" 1",
       "desktop webkit preferences: mediaCaptureRequiresSecureConnection=<fake false> "
       "mediaDevicesEnabled=<fake true>"},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.mock != nullptr) {
      home.set("QUORVEX_DESKTOP_MOCK_CAPTURE", c.mock);
    } else {
      home.unset("QUORVEX_DESKTOP_MOCK_CAPTURE");
    }
    Harness h(framework::Builder(), framework::testing::test_context());
    EXPECT_EQ(preference_log_line(h), c.line) << (c.mock ? c.mock : "unset");
    const auto set = h.recorder().with_prefix("webview.set_preference");
    // Two set_preference calls are expected, or three when the expected line names the mock key.
    EXPECT_EQ(set.size(), std::string(c.line).find("mock") != std::string::npos ? 3u : 2u);
  }
}

TEST(AllowMicrophoneCapture, AKeyTheEngineRefusesIsAnExceptionEntryAndTheOthersStillApply) {
  TempHome home;
  home.set("QUORVEX_DESKTOP_MOCK_CAPTURE", "1");
  Harness h(framework::Builder(), framework::testing::test_context());
  // The fake engine refuses mediaDevicesEnabled: that entry shows the exception in place of a
  // value, and the key after it is still set and logged.
  h.backend().window("main")->webview().unknown_features = {"mediaDevicesEnabled"};
  EXPECT_EQ(preference_log_line(h),
            "desktop webkit preferences: mediaCaptureRequiresSecureConnection=<fake false> "
            "mediaDevicesEnabled=exception(NSUnknownKeyException: no preference for the key mediaDevicesEnabled) "
            "mockCaptureDevicesEnabled=<fake true>");
}

TEST(AllowMicrophoneCapture, AnUnreachableWebViewLogsNothing) {
  TempHome home;
  Harness h(framework::Builder(), framework::testing::test_context());
  // With the web view unreachable, the call must return an error and write no preferences line to
  // the log.
  h.backend().window("main")->webview_gone = true;
  auto main = h.handle().get_window("main");
  base::Result<void> applied;
  h.on_main([&] { applied = shell::allow_microphone_capture(h.handle(), *main); });
  EXPECT_FALSE(applied);
  auto dir = h.handle().path().app_log_dir();
  EXPECT_EQ(test_support::read_file(*dir / shell::kFrontendLogName).find("webkit preferences"), std::string::npos);
}

}  // namespace
