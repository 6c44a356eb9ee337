#include "framework/runtime.hpp"

#include <cstdio>
#include <exception>
#include <map>
#include <utility>

namespace framework {

namespace {

// Runs one task and keeps whatever it throws from ending the process: the thread goes on
// with the next task, and standard error says which kind of task failed and why.
void run_task(const char* kind, const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "runtime: a %s task failed: %s\n", kind, e.what());
  } catch (...) {
    std::fprintf(stderr, "runtime: a %s task failed with an exception of unknown type\n", kind);
  }
}

}  // namespace

struct Runtime::Impl {
  std::mutex m;
  std::condition_variable cv;        // workers wait here
  std::condition_variable timer_cv;  // the timer thread waits here
  std::condition_variable blocking_cv;
  std::deque<std::function<void()>> tasks;
  std::deque<std::function<void()>> blocking_tasks;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  std::vector<std::thread> workers;
  std::vector<std::thread> blocking_threads;
  std::thread timer_thread;
  unsigned worker_count = 0;
  unsigned idle_blocking = 0;
  unsigned max_blocking = 0;
  std::uint64_t next_timer = 1;
  bool stopping = false;

  bool push(std::function<void()>& task) {
    std::lock_guard lock(m);
    if (stopping) return false;
    tasks.push_back(std::move(task));
    cv.notify_one();
    return true;
  }

  // Each loop lets go of a task outside the lock: a closure may hold the last handle to
  // the application, whose end shuts this runtime down.
  void worker_loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      run_task("worker", task);
    }
  }

  void blocking_loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(m);
        ++idle_blocking;
        blocking_cv.wait(lock, [&] { return stopping || !blocking_tasks.empty(); });
        --idle_blocking;
        if (blocking_tasks.empty()) return;
        task = std::move(blocking_tasks.front());
        blocking_tasks.pop_front();
      }
      run_task("blocking", task);
    }
  }

  // Timers run here rather than on a worker, so that busy workers never delay them.
  void timer_loop() {
    std::unique_lock lock(m);
    while (!stopping) {
      if (timers.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      const auto when = timers.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        timer_cv.wait_until(lock, when);
        continue;
      }
      std::function<void()> task = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      lock.unlock();
      run_task("timer", task);
      task = nullptr;
      lock.lock();
    }
  }
};

Runtime::Runtime(unsigned workers, unsigned max_blocking) : impl_(std::make_shared<Impl>()) {
  impl_->worker_count = workers;
  impl_->max_blocking = max_blocking;
  for (unsigned i = 0; i < workers; ++i) impl_->workers.emplace_back([impl = impl_] { impl->worker_loop(); });
  impl_->timer_thread = std::thread([impl = impl_] { impl->timer_loop(); });
}

Runtime::~Runtime() { shutdown(); }

unsigned Runtime::worker_count() const { return impl_->worker_count; }

void Runtime::spawn(std::function<void()> task) { (void)impl_->push(task); }

bool Runtime::Spawner::spawn(std::function<void()> task) const {
  auto impl = impl_.lock();
  return impl && impl->push(task);
}

void Runtime::spawn_blocking(std::function<void()> task) {
  std::lock_guard lock(impl_->m);
  if (impl_->stopping) return;
  impl_->blocking_tasks.push_back(std::move(task));
  if (impl_->idle_blocking < impl_->blocking_tasks.size() && impl_->blocking_threads.size() < impl_->max_blocking) {
    impl_->blocking_threads.emplace_back([impl = impl_] { impl->blocking_loop(); });
  }
  impl_->blocking_cv.notify_one();
}

std::uint64_t Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(impl_->m);
  if (impl_->stopping) return 0;
  auto id = impl_->next_timer++;
  impl_->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  impl_->timer_cv.notify_one();
  return id;
}

void Runtime::shutdown() {
  // Letting go of the dropped timers may end the application that owns this runtime,
  // and the runtime with it: from here on only the shared state is used.
  const std::shared_ptr<Impl> impl = impl_;
  decltype(impl->timers) dropped;
  {
    std::lock_guard lock(impl->m);
    if (impl->stopping) return;
    impl->stopping = true;
    dropped.swap(impl->timers);
  }
  impl->cv.notify_all();
  impl->timer_cv.notify_all();
  impl->blocking_cv.notify_all();
  dropped.clear();
  const auto self = std::this_thread::get_id();
  auto join = [&](std::thread& t) {
    if (t.get_id() == self) {
      t.detach();  // shut down from one of our own tasks: let it finish by itself
    } else if (t.joinable()) {
      t.join();
    }
  };
  for (auto& t : impl->workers) join(t);
  for (auto& t : impl->blocking_threads) join(t);
  join(impl->timer_thread);
}

}  // namespace framework
