/*
 * Test doubles for notifications, URL opening and save dialogs that log each call to a shared
 * recorder and answer from state the test sets. Each fake guards its state with its own mutex and
 * calls or posts completions only after releasing it. Notifications and dialogs can be held back:
 * the test waits until enough calls are pending, then answers or drops them, so it can check
 * behaviour while a request is still outstanding.
 */
#include "framework/testing/fake_services.hpp"

#include <utility>

#include "framework/testing/testing_backend.hpp"

namespace framework::testing {

void FakeNotifications::show(const Notification& notification, NotificationCompletion completion) {
  // Logged before the lock, even for calls that fail, so the recording shows every attempt; title
  // "Hi" with body "there" logs "notify Hi | there".
  rec_->add("notify " + notification.title + (notification.body ? " | " + *notification.body : std::string()));
  base::Result<void> answer;
  {
    std::lock_guard lock(m_);
    // A set error takes precedence over hold, and the notification is then not added to shown_.
    if (error_) {
      answer = base::err(*error_);
    } else {
      shown_.push_back(notification);
      // Held: the completion stays uncalled, wait_held is woken, and show returns without an
      // answer.
      if (hold_) {
        held_.push_back(std::move(completion));
        taken_.notify_all();
        return;
      }
    }
  }
  // Otherwise the completion is answered at once on the caller's thread, with success unless an
  // error was set.
  completion(std::move(answer));
}

std::vector<Notification> FakeNotifications::shown() const {
  std::lock_guard lock(m_);
  return shown_;
}

void FakeNotifications::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(m_);
  error_ = std::move(error);
}

void FakeNotifications::hold() {
  std::lock_guard lock(m_);
  hold_ = true;
}

// True once at least count completions are held, false if the timeout runs out first.
bool FakeNotifications::wait_held(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return taken_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
}

std::vector<NotificationCompletion> FakeNotifications::take_held() {
  std::lock_guard lock(m_);
  return std::exchange(held_, {});
}

void FakeNotifications::answer_held(const base::Result<void>& answer) {
  // Outside the lock: a completion may show the next notification.
  for (auto& completion : take_held()) completion(answer);
}

// Lets the completions go uncalled, which is how a service that never answered looks.
void FakeNotifications::drop_held() { take_held(); }

base::Result<void> FakeUrlOpener::open_url(std::string_view url) {
  rec_->add("open_url " + std::string(url));
  std::lock_guard lock(m_);
  // A failing open is still logged by the recorder but is not added to opened().
  if (error_) return base::err(*error_);
  opened_.emplace_back(url);
  return {};
}

std::vector<std::string> FakeUrlOpener::opened() const {
  std::lock_guard lock(m_);
  return opened_;
}

void FakeUrlOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(m_);
  error_ = std::move(error);
}

// Scripted answers are used first, in FIFO order; with none left, keep_open parks the completion.
void FakeDialogs::save_file(SaveDialogOptions options, std::function<void(SaveDialogAnswer)> completion) {
  rec_->add("save_dialog " + options.suggested_name);
  std::optional<SaveDialogAnswer> answer;
  {
    std::lock_guard lock(m_);
    if (!answers_.empty()) {
      answer.emplace(std::move(answers_.front()));
      answers_.pop_front();
    } else if (keep_open_) {
      open_.push_back(std::move(completion));
      opened_.notify_all();
      return;
    }
  }
  // With no script and keep_open not set, the completion is let go without being called.
  if (!answer) return;
  // The answer is held through a shared_ptr so that the non-mutable posted closure can still move
  // it into the completion.
  auto shared = std::make_shared<SaveDialogAnswer>(std::move(*answer));
  (void)post_main_([shared, completion = std::move(completion)] { completion(std::move(*shared)); });
}

void FakeDialogs::keep_open() {
  std::lock_guard lock(m_);
  keep_open_ = true;
}

bool FakeDialogs::wait_open(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return opened_.wait_for(lock, timeout, [&] { return open_.size() >= count; });
}

// The pending list is swapped out under the lock, then each completion is posted with its own copy
// of the answer; dialogs opened afterwards stay pending.
void FakeDialogs::answer_open(const SaveDialogAnswer& answer) {
  std::vector<std::function<void(SaveDialogAnswer)>> open;
  {
    std::lock_guard lock(m_);
    open.swap(open_);
  }
  for (auto& completion : open) {
    (void)post_main_([answer, completion = std::move(completion)] { completion(answer); });
  }
}

// Each queued answer is consumed by one save_file call, ahead of keep_open.
void FakeDialogs::script(SaveDialogAnswer answer) {
  std::lock_guard lock(m_);
  answers_.push_back(std::move(answer));
}

}  // namespace framework::testing
