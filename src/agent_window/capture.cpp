#include "agent_window/capture.hpp"

#include <mutex>

#include "desktop_updates/base64.hpp"
#include "framework/json.hpp"

namespace agent_window {

using framework::err;
using framework::Json;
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

// The answer, taken out on the first completion. Engines call completions on the main
// thread, but a lock keeps the once-only rule whatever thread a backend uses.
class CompletionSlot {
 public:
  explicit CompletionSlot(std::shared_ptr<CaptureAnswer> answer) : answer_(std::move(answer)) {}
  CompletionSlot(const CompletionSlot&) = delete;
  CompletionSlot& operator=(const CompletionSlot&) = delete;
  ~CompletionSlot() {
    if (answer_) answer_->deliver(err(std::string(kCaptureIncomplete)));
  }

  std::shared_ptr<CaptureAnswer> take() {
    std::lock_guard lock(m_);
    return std::move(answer_);
  }

 private:
  std::mutex m_;
  std::shared_ptr<CaptureAnswer> answer_;
};

void answer_png(const framework::Responder& responder, const std::vector<std::uint8_t>& png) {
  Json answer = Json::object();
  answer["data"] = desktop_updates::base64_encode(desktop_updates::ByteView(png));
  answer["mimeType"] = std::string(kMimeType);
  responder.resolve(answer);
}

}  // namespace

bool CaptureAnswer::deliver(CaptureResult result) {
  if (taken_.exchange(true)) return false;
  if (!result) {
    responder_.reject(result.error());
    return true;
  }
  if (result->size() > kMaxPngBytes) {
    responder_.reject(std::string(kCaptureTooLarge));
    return true;
  }
  auto encode = [responder = responder_, png = std::move(*result)] { answer_png(responder, png); };
  // A runtime that has stopped drops the task and its copy of the responder; ours must
  // not be the one left to answer for it.
  if (!workers_.spawn(std::move(encode))) responder_.reject(std::string(kCaptureIncomplete));
  return true;
}

std::function<void(SnapshotResult)> capture_completion_block(std::shared_ptr<CaptureAnswer> answer) {
  auto slot = std::make_shared<CompletionSlot>(std::move(answer));
  return [slot](SnapshotResult snapshot) {
    auto answer = slot->take();
    if (!answer) return;  // a second call: the first result stands
    answer->deliver(convert(std::move(snapshot)));  // after the time-out it is dropped
  };
}

void capture_agent_window(const framework::AppHandle& app, const framework::Window& window,
                          framework::Responder responder, std::chrono::milliseconds timeout) {
  framework::Runtime& runtime = app.runtime();
  auto answer = std::make_shared<CaptureAnswer>(std::move(responder), runtime.spawner());
  // The wait is a timer entry, not a thread. It holds the answer weakly: once the
  // completion has answered and gone, the timer finds nothing left to do.
  const std::weak_ptr<CaptureAnswer> waiting = answer;
  const auto timer = runtime.after(timeout, [waiting] {
    if (auto a = waiting.lock()) a->deliver(err(std::string(kCaptureTimedOut)));
  });
  if (timer == 0) {  // the runtime has stopped: the application is on its way out
    answer->deliver(err(std::string(kCaptureUnavailable)));
    return;
  }
  // From here the block alone keeps the answer alive; "unavailable" below is delivered
  // before the block's own "not completed" when it is dropped unscheduled.
  auto block = capture_completion_block(answer);
  auto scheduled =
      window.with_webview([block](framework::NativeWebView& view) { view.take_snapshot(kSnapshotWidth, block); });
  if (!scheduled) answer->deliver(err(std::string(kCaptureUnavailable)));
}

}  // namespace agent_window
