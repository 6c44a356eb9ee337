/*
 * Builds the list of media preferences, sets each one on the window's native web view and reads it
 * back, joining every result into a single log line so the log shows what the web view actually
 * holds.
 */
#include "shell/app/media_preferences.hpp"

#include <cstdlib>

#include "shell/diagnostics/log.hpp"

namespace shell {

std::vector<std::pair<std::string, bool>> media_preference_pairs() {
  std::vector<std::pair<std::string, bool>> pairs{
      {"mediaCaptureRequiresSecureConnection", false},
      {"mediaDevicesEnabled", true},
  };
  const char* mock = std::getenv("QUORVEX_DESKTOP_MOCK_CAPTURE");
  // The variable is read afresh on each call; any value other than exactly "1", including an empty
  // one, adds nothing.
  if (mock != nullptr && std::string_view(mock) == "1") pairs.emplace_back("mockCaptureDevicesEnabled", true);
  return pairs;
}

std::string set_webview_preference(framework::NativeWebView& webview, std::string_view key, bool value) {
  std::string entry(key);
  entry += '=';
  auto read_back = webview.set_preference(key, value);
  // A failed set still yields an entry, so one bad key never hides the others in the log line.
  if (!read_back) return entry + "exception(" + read_back.error() + ")";
  // The read-back value may be absent, which the log shows as "nil".
  return entry + (read_back->has_value() ? **read_back : std::string("nil"));
}

base::Result<void> allow_microphone_capture(const framework::AppHandle& app, const framework::Window& window) {
  return window.with_webview([app](framework::NativeWebView& webview) {
    std::string line = "webkit preferences:";
    for (const auto& [key, value] : media_preference_pairs()) {
      line += ' ';
      line += set_webview_preference(webview, key, value);
    }
    desktop_log(app, line);
  });
}

}  // namespace shell
