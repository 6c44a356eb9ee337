#pragma once
// The native web view of one window, as far as the shell reaches it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace framework {

// What a snapshot of the web view produced: PNG bytes, or the step that failed.
struct SnapshotResult {
  enum class Status {
    Ok,
    Failed,        // the engine reported an error or gave no image
    NoImageData,   // the image yields no raster data
    NoBitmap,      // no bitmap could be made from the raster data
    EncodeFailed,  // the bitmap could not be encoded as PNG
  };
  Status status = Status::Failed;
  std::vector<std::uint8_t> png;  // Ok only
};

// Backends derive from it; the shell's code that needs web-view work calls these
// operations inside Window::with_webview, that is on the main thread.
class NativeWebView {
 public:
  virtual ~NativeWebView() = default;
  // Sets a web-view feature by its identifier (such as "MediaCaptureRequiresSecureConnection").
  // Fails with a description when the identifier is unknown.
  virtual base::Result<void> set_feature(std::string_view identifier, bool enabled) = 0;
  // Sets one preference by its key (such as "mediaDevicesEnabled") and reads it back: a
  // description of the value read back, nullopt when it reads back as nothing, or the
  // engine's refusal (an unknown key) as "<name>: <reason>".
  virtual base::Result<std::optional<std::string>> set_preference(std::string_view key, bool value) {
    (void)key;
    (void)value;
    return base::err("Unsupported: this web view has no preferences by key");
  }
  // Main thread. Snapshots the visible web view after pending screen updates, scaled to
  // the width (the height keeps the aspect ratio), encoded as PNG. The completion comes
  // later on the main thread; callers must not rely on it coming exactly once.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): an engine keeps the completion
  virtual void take_snapshot(int width, std::function<void(SnapshotResult)> completion) {
    (void)width;
    completion(SnapshotResult{});
  }
};

}  // namespace framework
