#pragma once
// The asynchronous runtime: a fixed worker pool for tasks, a blocking pool for long
// blocking calls, timers and a mutex held across blocking work. Tasks are plain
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
  // Runs the task on the worker pool once the delay has passed. Returns 0 when the
  // runtime has stopped (the task is dropped then), a non-zero id otherwise.
  std::uint64_t after(std::chrono::milliseconds delay, std::function<void()> task);
  // Stops accepting work, drops pending timers, and joins every thread after the
  // running tasks finish. Idempotent.
  void shutdown();

 private:
  // Shared with the threads: the last handle to an application may be dropped by one of
  // its own tasks, and the worker running it must still find its queue afterwards.
  std::shared_ptr<Impl> impl_;
};

// A lock that tasks hold across blocking work: taking it blocks the calling thread, so
// it is taken on the runtime's threads, never on the main thread. try_lock lets a caller
// refuse instead of wait.
class BlockingMutex {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_); }
  std::unique_lock<std::mutex> try_lock() { return std::unique_lock<std::mutex>(m_, std::try_to_lock); }

 private:
  std::mutex m_;
};

}  // namespace framework
