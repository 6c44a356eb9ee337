#pragma once
// Window capture for the runtime's agent: a snapshot of the calling window's web view,
// taken on the main thread, handed over once to the waiting command task, answered as
// base64 PNG.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/webview.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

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
using CaptureResult = framework::Result<std::vector<std::uint8_t>>;
using CaptureChannel = framework::Oneshot<CaptureResult>;

// The completion handed to the web view: turns the snapshot into a result and sends it.
// It may be called any number of times; only the first call delivers, and a result for
// a receiver that has gone is dropped.
std::function<void(framework::SnapshotResult)> capture_completion_block(CaptureChannel::Sender sender);

// Main thread: starts the snapshot of the web view; the result arrives through the block.
void capture(framework::NativeWebView& view, CaptureChannel::Sender sender);

// The command body (blocks a runtime worker until the result, the time-out or the
// closed channel): a `WindowCapture` {"data": base64 PNG, "mimeType": "image/png"}.
framework::Result<framework::Json> capture_agent_window(const framework::Window& window,
                                                         std::chrono::milliseconds timeout = kCaptureTimeout);

}  // namespace agent_window
