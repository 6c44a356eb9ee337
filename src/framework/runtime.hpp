#pragma once
// The asynchronous runtime: a fixed worker pool for tasks, a blocking pool for long
// blocking calls, timers, one-shot channels and an asynchronous mutex. Tasks are plain
// closures; they may block on I/O because they never run on the main thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace framework {

class Runtime {
  struct Impl;

 public:
  // Hands tasks to the worker pool for as long as the runtime runs, without keeping it
  // (or the application that owns it) alive: for callbacks the engine may hold on to
  // past the application's end.
  class Spawner {
   public:
    Spawner() = default;
    // False when the runtime has stopped or is gone; the task is dropped then.
    bool spawn(std::function<void()> task) const;

   private:
    friend class Runtime;
    explicit Spawner(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::weak_ptr<Impl> impl_;
  };

  explicit Runtime(unsigned workers = 4, unsigned max_blocking = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  Spawner spawner() const { return Spawner(impl_); }
  void spawn_blocking(std::function<void()> task);
  // Runs the task on the worker pool once the delay has passed. Returns an id for cancel().
  std::uint64_t after(std::chrono::milliseconds delay, std::function<void()> task);
  void cancel(std::uint64_t timer_id);
  // Stops accepting work, drops pending timers, and joins every thread after the
  // running tasks finish. Idempotent.
  void shutdown();

 private:
  // Shared with the threads: the last handle to an application may be dropped by one of
  // its own tasks, and the worker running it must still find its queue afterwards.
  std::shared_ptr<Impl> impl_;
};

// One value, sent once, received once. Dropping every sender closes the channel.
template <class T>
class Oneshot {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  enum class Status { Value, Closed, Timeout };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }
    // False when the value could not be delivered (already sent, or the receiver is gone).
    bool send(T value) {
      if (!s_) return false;
      std::lock_guard lock(s_->m);
      if (s_->closed || s_.use_count() == 1) {
        s_->closed = true;
        return false;
      }
      s_->value = std::move(value);
      s_->closed = true;
      s_->cv.notify_all();
      return true;
    }

   private:
    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->m);
        s_->closed = true;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    // Waits up to the time-out; the value when it arrived in time.
    std::pair<Status, std::optional<T>> recv_for(std::chrono::steady_clock::duration timeout) {
      std::unique_lock lock(s_->m);
      if (!s_->cv.wait_for(lock, timeout, [&] { return s_->closed; })) return {Status::Timeout, std::nullopt};
      if (s_->value) return {Status::Value, std::move(s_->value)};
      return {Status::Closed, std::nullopt};
    }
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->m);
      s_->closed = true;  // a late send finds nobody listening and is dropped
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

// A lock that tasks hold across blocking work; try_lock lets a caller refuse instead of wait.
class AsyncMutex {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_); }
  std::unique_lock<std::mutex> try_lock() { return std::unique_lock<std::mutex>(m_, std::try_to_lock); }

 private:
  std::mutex m_;
};

}  // namespace framework
