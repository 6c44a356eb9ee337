#include "agent_window/capture.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "desktop_updates/base64.hpp"

namespace agent_window {

using framework::err;
using framework::Json;
using framework::Result;
using framework::SnapshotResult;

namespace {

CaptureResult convert(SnapshotResult snapshot) {
  switch (snapshot.status) {
    case SnapshotResult::Status::Ok:
      return std::move(snapshot.png);
    case SnapshotResult::Status::NoImageData:
      return err(std::string(kImageUnavailable));
    case SnapshotResult::Status::NoBitmap:
      return err(std::string(kConversionFailed));
    case SnapshotResult::Status::EncodeFailed:
      return err(std::string(kEncodingFailed));
    case SnapshotResult::Status::Failed:
      break;
  }
  return err(std::string(kSnapshotFailed));
}

// The sending end, taken out on the first completion. Engines call completions on the
// main thread, but a lock keeps the once-only rule whatever thread a backend uses.
struct SenderSlot {
  explicit SenderSlot(CaptureChannel::Sender s) : sender(std::move(s)) {}
  std::mutex m;
  std::optional<CaptureChannel::Sender> sender;

  std::optional<CaptureChannel::Sender> take() {
    std::lock_guard lock(m);
    auto out = std::move(sender);
    sender.reset();
    return out;
  }
};

}  // namespace

std::function<void(SnapshotResult)> capture_completion_block(CaptureChannel::Sender sender) {
  auto slot = std::make_shared<SenderSlot>(std::move(sender));
  return [slot](SnapshotResult snapshot) {
    auto s = slot->take();
    if (!s) return;  // a second call: the first result stands
    (void)s->send(convert(std::move(snapshot)));  // the receiver may have timed out
  };
}

void capture(framework::NativeWebView& view, CaptureChannel::Sender sender) {
  view.take_snapshot(kSnapshotWidth, capture_completion_block(std::move(sender)));
}

Result<Json> capture_agent_window(const framework::Window& window, std::chrono::milliseconds timeout) {
  auto [sender, receiver] = CaptureChannel::channel();
  // std::function wants a copyable closure; the sender itself moves only once.
  auto holder = std::make_shared<std::optional<CaptureChannel::Sender>>(std::move(sender));
  auto scheduled = window.with_webview([holder](framework::NativeWebView& view) {
    if (!*holder) return;
    auto s = std::move(**holder);
    holder->reset();
    capture(view, std::move(s));
  });
  if (!scheduled) return err(std::string(kCaptureUnavailable));
  // From here only the posted closure may keep the channel open.
  holder.reset();

  auto [status, value] = receiver.recv_for(timeout);
  switch (status) {
    case CaptureChannel::Status::Timeout:
      return err(std::string(kCaptureTimedOut));
    case CaptureChannel::Status::Closed:
      return err(std::string(kCaptureIncomplete));
    case CaptureChannel::Status::Value:
      break;
  }
  ORVEL_TRY(png, std::move(*value));
  if (png.size() > kMaxPngBytes) return err(std::string(kCaptureTooLarge));
  Json answer = Json::object();
  answer["data"] = desktop_updates::base64_encode(desktop_updates::ByteView(png));
  answer["mimeType"] = std::string(kMimeType);
  return answer;
}

}  // namespace agent_window
