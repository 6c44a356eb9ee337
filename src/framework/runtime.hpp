#pragma once
// The asynchronous runtime: a fixed worker pool for short tasks, a blocking pool for
// anything that waits (network, disk, a lock held for a whole install), and timers that
// fire on a thread of their own, so that a time-out is never late because the workers
// are busy. Tasks are plain closures that never run on the main thread. A task that
// throws is reported on standard error and the thread goes on serving.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

  // A short task for the worker pool: one that never waits on the network, the disk or
  // a lock held for long.
  void spawn(std::function<void()> task);
  Spawner spawner() const { return Spawner(impl_); }
  // A task that may wait. The pool grows to max_blocking threads; past that, tasks
  // queue until a thread is free.
  void spawn_blocking(std::function<void()> task);
  // Runs the task on the timer thread once the delay has passed, whatever the pools are
  // doing. The task must be short (answer, hand over): anything longer goes on to
  // spawn or spawn_blocking, since later timers wait for it. Returns 0 when the runtime
  // has stopped (the task is dropped then), a non-zero id otherwise.
  std::uint64_t after(std::chrono::milliseconds delay, std::function<void()> task);
  // Stops accepting work, drops pending timers, and joins every thread after the
  // running tasks finish. Idempotent; may be called from one of the runtime's tasks.
  void shutdown();

  unsigned worker_count() const;

 private:
  // Shared with the threads: the last handle to an application may be dropped by one of
  // its own tasks, and the worker running it must still find its queue afterwards.
  std::shared_ptr<Impl> impl_;
};

// A lock that tasks hold across blocking work: taking it blocks the calling thread, so
// it is taken on the blocking pool, never on the main thread or a worker. try_lock lets
// a caller refuse instead of wait.
class BlockingMutex {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_); }
  std::unique_lock<std::mutex> try_lock() { return std::unique_lock<std::mutex>(m_, std::try_to_lock); }

 private:
  std::mutex m_;
};

}  // namespace framework
