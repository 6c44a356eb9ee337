#include "agent_window/capture.hpp"

#include <mutex>
#include <unordered_map>

#include "framework/json.hpp"
#include "text/base64.hpp"

namespace agent_window {

using base::err;
using framework::Json;
using framework::SnapshotResult;

namespace {

CaptureResult convert(SnapshotResult snapshot) {
  switch (snapshot.status) {
    case SnapshotResult::Status::Ok: return std::move(snapshot.png);
    case SnapshotResult::Status::NoImageData: return err(std::string(kImageUnavailable));
    case SnapshotResult::Status::NoBitmap: return err(std::string(kConversionFailed));
    case SnapshotResult::Status::EncodeFailed: return err(std::string(kEncodingFailed));
    case SnapshotResult::Status::Failed: break;
  }
  return err(std::string(kSnapshotFailed));
}

// The captures waiting on one engine snapshot of one web view.
struct Waiters {
  const framework::NativeWebView* view;
  std::chrono::steady_clock::time_point asked;
  std::vector<std::shared_ptr<CaptureAnswer>> answers;
};

}  // namespace

// The snapshot in flight per web view, which captures arriving meanwhile join. Web views
// ask on the main thread, but completions may be let go of wherever a backend drops
// them, hence the lock.
class SnapshotsInFlight::Registry {
 public:
  // The capture joins the view's snapshot in flight (null), or opens a new one for which
  // the caller asks the engine. An engine that lost a snapshot without a word would keep
  // every later capture waiting on it; so a snapshot that every capture has given up on,
  // or that was asked a time-out ago, is joined no more.
  std::shared_ptr<Waiters> join(const framework::NativeWebView* view, std::shared_ptr<CaptureAnswer> answer) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_);
    auto& current = current_[view];
    if (current) {
      // Captures answered by their time-out meanwhile need nothing more; a long
      // snapshot under a flood then holds only the ones still waiting.
      std::erase_if(current->answers, [](const auto& a) { return a->answered(); });
    }
    if (current && !current->answers.empty() && now - current->asked < kCaptureTimeout) {
      current->answers.push_back(std::move(answer));
      return nullptr;
    }
    current = std::make_shared<Waiters>(Waiters{view, now, {}});
    current->answers.push_back(std::move(answer));
    return current;
  }

  // The snapshot is done: no capture joins it any more.
  std::vector<std::shared_ptr<CaptureAnswer>> close(Waiters& waiters) {
    std::lock_guard lock(m_);
    auto current = current_.find(waiters.view);
    if (current != current_.end() && current->second.get() == &waiters) current_.erase(current);
    return std::move(waiters.answers);
  }

 private:
  std::mutex m_;
  std::unordered_map<const framework::NativeWebView*, std::shared_ptr<Waiters>> current_;
};

SnapshotsInFlight::SnapshotsInFlight() : registry_(std::make_shared<Registry>()) {}

namespace {

// The answers one completion serves, taken out on its first call: either its own, or
// those of the captures sharing its snapshot.
class CompletionSlot {
 public:
  explicit CompletionSlot(std::shared_ptr<CaptureAnswer> answer) { own_.push_back(std::move(answer)); }
  CompletionSlot(std::shared_ptr<SnapshotsInFlight::Registry> registry, std::shared_ptr<Waiters> shared)
      : registry_(std::move(registry)), shared_(std::move(shared)) {}
  CompletionSlot(const CompletionSlot&) = delete;
  CompletionSlot& operator=(const CompletionSlot&) = delete;
  ~CompletionSlot() { deliver_to_all(take(), err(std::string(kCaptureIncomplete))); }

  // Empty after the first call.
  std::vector<std::shared_ptr<CaptureAnswer>> take() {
    if (taken_.exchange(true)) return {};
    return shared_ ? registry_->close(*shared_) : std::move(own_);
  }

 private:
  std::atomic<bool> taken_{false};
  std::shared_ptr<SnapshotsInFlight::Registry> registry_;
  std::shared_ptr<Waiters> shared_;
  std::vector<std::shared_ptr<CaptureAnswer>> own_;
};

std::function<void(SnapshotResult)> completion_of(std::shared_ptr<CompletionSlot> slot) {
  return [slot = std::move(slot)](SnapshotResult snapshot) {
    auto answers = slot->take();
    if (answers.empty()) return;                            // a second call: the first result stands
    deliver_to_all(answers, convert(std::move(snapshot)));  // captures timed out meanwhile drop it
  };
}

std::string png_answer_text(const std::vector<std::uint8_t>& png) {
  Json answer = Json::object();
  answer["data"] = text::base64_encode(base::ByteView(png));
  answer["mimeType"] = std::string(kMimeType);
  return framework::dump_lossy(answer);
}

// Claims the answers still open; the responders of those this result answers.
std::vector<framework::Responder> claim(const std::vector<CaptureAnswer*>& answers) {
  std::vector<framework::Responder> claimed;
  for (auto* a : answers) {
    if (a->claim()) claimed.push_back(a->responder());
  }
  return claimed;
}

void deliver_claimed(std::vector<framework::Responder> responders, const framework::Runtime::Spawner& workers,
                     CaptureResult result) {
  if (responders.empty()) return;
  auto reject_all = [&responders](std::string_view text) {
    for (const auto& r : responders) r.reject(std::string(text));
  };
  if (!result) return reject_all(result.error());
  if (result->size() > kMaxPngBytes) return reject_all(kCaptureTooLarge);
  auto encode = [responders, png = std::move(*result)] {
    const std::string text = png_answer_text(png);
    for (const auto& r : responders) r.resolve_json_text(text);
  };
  // A runtime that has stopped drops the task and its copies of the responders; ours
  // must not be the ones left to answer for them.
  if (!workers.spawn(std::move(encode))) reject_all(kCaptureIncomplete);
}

}  // namespace

bool CaptureAnswer::claim() { return !taken_.exchange(true); }

bool CaptureAnswer::deliver(CaptureResult result) {
  if (!claim()) return false;
  deliver_claimed({responder_}, workers_, std::move(result));
  return true;
}

void deliver_to_all(const std::vector<std::shared_ptr<CaptureAnswer>>& answers, CaptureResult result) {
  if (answers.empty()) return;
  std::vector<CaptureAnswer*> raw;
  raw.reserve(answers.size());
  for (const auto& a : answers) raw.push_back(a.get());
  // One runtime serves every capture of the process.
  deliver_claimed(claim(raw), answers.front()->workers(), std::move(result));
}

std::function<void(SnapshotResult)> capture_completion_block(std::shared_ptr<CaptureAnswer> answer) {
  return completion_of(std::make_shared<CompletionSlot>(std::move(answer)));
}

void request_snapshot(const SnapshotsInFlight& snapshots, framework::NativeWebView& view,
                      std::shared_ptr<CaptureAnswer> answer) {
  if (answer->answered()) return;
  const auto& registry = snapshots.registry();
  auto waiters = registry->join(&view, std::move(answer));
  if (!waiters) return;
  view.take_snapshot(kSnapshotWidth, completion_of(std::make_shared<CompletionSlot>(registry, std::move(waiters))));
}

namespace {

// A capture on its way to the main thread. Let go of before it got there (the loop
// refused or dropped the work), it answers "截图未完成".
struct Scheduled {
  explicit Scheduled(std::shared_ptr<CaptureAnswer> a) : answer(std::move(a)) {}
  Scheduled(const Scheduled&) = delete;
  Scheduled& operator=(const Scheduled&) = delete;
  ~Scheduled() {
    if (answer) answer->deliver(err(std::string(kCaptureIncomplete)));
  }
  std::shared_ptr<CaptureAnswer> answer;
};

}  // namespace

void capture_agent_window(const framework::AppHandle& app, const framework::Window& window,
                          framework::Responder responder, std::chrono::milliseconds timeout) {
  framework::Runtime& runtime = app.runtime();
  const SnapshotsInFlight snapshots = app.state<SnapshotsInFlight>();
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
  // From here the scheduled work alone keeps the answer alive; our copy of it lasts
  // until after "unavailable" below, which thus comes before its "not completed".
  auto scheduled = std::make_shared<Scheduled>(answer);
  answer.reset();
  auto delivered = window.with_webview([scheduled, snapshots](framework::NativeWebView& view) {
    request_snapshot(snapshots, view, std::move(scheduled->answer));
  });
  if (!delivered) scheduled->answer->deliver(err(std::string(kCaptureUnavailable)));
}

}  // namespace agent_window
