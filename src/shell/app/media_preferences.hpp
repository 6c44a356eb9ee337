#pragma once
// The web view's media-capture preferences: the page records from the microphone on the
// shell's own origin, which is no TLS origin.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.hpp"

namespace shell {

// The preferences to set, in order: the two fixed ones, then the mock capture devices
// when QUORVEX_DESKTOP_MOCK_CAPTURE is exactly "1" at this moment.
std::vector<std::pair<std::string, bool>> media_preference_pairs();

// Sets one preference and reads it back; the log entry: "<key>=" and the value read
// back, "nil", or "exception(<name: reason>)".
std::string set_webview_preference(framework::NativeWebView& webview, std::string_view key, bool value);

// Applies the preferences to the web view of the window on the main thread and logs
// "webkit preferences: " with one entry per key. Fails when the web view cannot be
// reached; nothing is logged then.
base::Result<void> allow_microphone_capture(const framework::AppHandle& app, const framework::Window& window);

}  // namespace shell
