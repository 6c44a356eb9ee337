#pragma once
// Window capture for the runtime's agent: a snapshot of the calling window's web view,
// taken on the main thread and answered once as base64 PNG. Nothing waits for it: the
// snapshot's completion and a time-out race for the one answer. Captures of one web view
// that arrive while its snapshot is being taken share that snapshot and its encoding.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/ipc.hpp"
#include "framework/runtime.hpp"
#include "framework/webview.hpp"

namespace agent_window {

inline constexpr int kSnapshotWidth = 1440;
inline constexpr std::size_t kMaxPngBytes = 2'000'000;
inline constexpr std::chrono::milliseconds kCaptureTimeout{4000};
inline constexpr std::string_view kMimeType = "image/png";

inline constexpr std::string_view kCaptureUnavailable = "客户端截图暂不可用";
inline constexpr std::string_view kCaptureTimedOut = "截图等待超时";
inline constexpr std::string_view kCaptureIncomplete = "截图未完成";
inline constexpr std::string_view kSnapshotFailed = "客户端截图失败";
inline constexpr std::string_view kImageUnavailable = "截图图像不可用";
inline constexpr std::string_view kConversionFailed = "截图转换失败";
inline constexpr std::string_view kEncodingFailed = "截图编码失败";
inline constexpr std::string_view kCaptureTooLarge = "截图过大，请缩小窗口后重试";

// PNG bytes, or an error text to answer unchanged.
using CaptureResult = base::Result<std::vector<std::uint8_t>>;

// The one answer of one capture, shared by the snapshot's completion and the time-out.
// The first result answers the call; every later one is dropped. Usable from any thread.
class CaptureAnswer {
 public:
  CaptureAnswer(framework::Responder responder, framework::Runtime::Spawner workers)
      : responder_(std::move(responder)), workers_(std::move(workers)) {}

  // False when the call was answered already. An error text is answered as it is; PNG
  // bytes are checked against the cap here and turned into the answer on a worker, so
  // that a completion on the main thread does not encode megabytes there.
  bool deliver(CaptureResult result);

  // True once a result (or the time-out) has answered the call.
  bool answered() const { return taken_.load(); }
  // Takes the one answer for a caller that then answers through responder(); false
  // when it was taken already.
  bool claim();
  const framework::Responder& responder() const { return responder_; }
  const framework::Runtime::Spawner& workers() const { return workers_; }

 private:
  std::atomic<bool> taken_{false};
  framework::Responder responder_;
  framework::Runtime::Spawner workers_;
};

// One result for several captures of the same snapshot: each still unanswered one gets
// it, a picture encoded once for all of them.
void deliver_to_all(const std::vector<std::shared_ptr<CaptureAnswer>>& answers, CaptureResult result);

// The completion handed to the web view: turns the snapshot into a result and delivers
// it. It may be called any number of times; only the first call delivers. Dropped
// without a call (the page went away meanwhile), it delivers "截图未完成".
std::function<void(framework::SnapshotResult)> capture_completion_block(std::shared_ptr<CaptureAnswer> answer);

// Managed state: the engine snapshots in flight of one application's web views, which
// captures of the same web view arriving meanwhile join. Copies share them.
class SnapshotsInFlight {
 public:
  class Registry;
  SnapshotsInFlight();
  // Shared with the completions the engine holds, which may outlive the application.
  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<Registry> registry_;
};

// Main thread, inside the window's web-view access. Starts an engine snapshot for the
// capture, or joins the one already running for this web view, so that a burst of
// captures costs the engine one snapshot rather than one each. A capture already
// answered (its time-out came first) asks nothing of the engine.
void request_snapshot(const SnapshotsInFlight& snapshots, framework::NativeWebView& view,
                      std::shared_ptr<CaptureAnswer> answer);

// The command body. Returns at once, holding no thread while the snapshot is taken; the
// responder gets a `WindowCapture` {"data": base64 PNG, "mimeType": "image/png"} or an
// error text, once, at the latest when the time-out has passed. The application manages
// SnapshotsInFlight.
void capture_agent_window(const framework::AppHandle& app, const framework::Window& window,
                          framework::Responder responder, std::chrono::milliseconds timeout = kCaptureTimeout);

}  // namespace agent_window
