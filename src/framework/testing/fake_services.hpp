#pragma once
// Recording fakes of the system services behind the stock plugins. Each records what it
// was asked ("notify ...", "open_url ...", "save_dialog ...") and answers as a test set it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/dialogs.hpp"
#include "framework/notifications.hpp"
#include "framework/opener.hpp"

namespace framework::testing {

class Recorder;

// Answers each notification at once on the calling thread, as fail_with says; after
// hold(), the service takes notifications and answers only when the test says.
class FakeNotifications final : public Notifications {
 public:
  explicit FakeNotifications(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  // Records "notify <title>" or "notify <title> | <body>".
  void show(const Notification& notification, NotificationCompletion completion) override;
  // What the service took, in order.
  std::vector<Notification> shown() const;
  // When set, show fails with this text at once and shows nothing.
  void fail_with(std::optional<std::string> error);
  // From now on a notification stays unanswered until answer_held or drop_held.
  void hold();
  // Waits until that many notifications are held; false when they were not by the time-out.
  bool wait_held(std::size_t count, std::chrono::milliseconds timeout);
  // The service answers every held notification, on the calling thread.
  void answer_held(const base::Result<void>& answer);
  // The held completions are let go of unanswered, as when the plugin goes at exit.
  void drop_held();

 private:
  std::vector<NotificationCompletion> take_held();

  std::shared_ptr<Recorder> rec_;
  mutable std::mutex m_;
  std::condition_variable taken_;
  std::vector<Notification> shown_;
  std::optional<std::string> error_;
  bool hold_ = false;
  std::vector<NotificationCompletion> held_;
};

class FakeUrlOpener final : public UrlOpener {
 public:
  explicit FakeUrlOpener(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  // Records "open_url <text>".
  base::Result<void> open_url(std::string_view url) override;
  std::vector<std::string> opened() const;
  void fail_with(std::optional<std::string> error);

 private:
  std::shared_ptr<Recorder> rec_;
  mutable std::mutex m_;
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

// Answers each save dialog with the next scripted answer, on the main thread; with no
// answer left, the completion is dropped as a loop that ended would.
class FakeDialogs final : public Dialogs {
 public:
  FakeDialogs(std::shared_ptr<Recorder> rec, std::function<bool(std::function<void()>)> post_main)
      : rec_(std::move(rec)), post_main_(std::move(post_main)) {}
  // Records "save_dialog <suggested name>".
  void save_file(SaveDialogOptions options, std::function<void(SaveDialogAnswer)> completion) override;
  void script(SaveDialogAnswer answer);
  // From now on a dialog without a scripted answer stays open, as while the person
  // thinks, instead of going away unanswered.
  void keep_open();
  // Waits until that many dialogs are open; false when they were not by the time-out.
  bool wait_open(std::size_t count, std::chrono::milliseconds timeout);
  // The person answers every open dialog (on the main thread, as the toolkit does).
  void answer_open(const SaveDialogAnswer& answer);

 private:
  std::shared_ptr<Recorder> rec_;
  std::function<bool(std::function<void()>)> post_main_;
  mutable std::mutex m_;
  std::condition_variable opened_;
  std::deque<SaveDialogAnswer> answers_;
  bool keep_open_ = false;
  std::vector<std::function<void(SaveDialogAnswer)>> open_;
};

}  // namespace framework::testing
