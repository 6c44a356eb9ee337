#include "framework/runtime.hpp"

#include <atomic>
#include <map>

namespace framework {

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
      task();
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
      task();
    }
  }

  void timer_loop() {
    std::unique_lock lock(m);
    while (!stopping) {
      if (timers.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      auto when = timers.begin()->first;
      if (std::chrono::steady_clock::now() >= when) {
        tasks.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
        cv.notify_one();
        continue;
      }
      timer_cv.wait_until(lock, when);
    }
  }
};

Runtime::Runtime(unsigned workers, unsigned max_blocking) : impl_(std::make_shared<Impl>()) {
  impl_->max_blocking = max_blocking;
  for (unsigned i = 0; i < workers; ++i) impl_->workers.emplace_back([impl = impl_] { impl->worker_loop(); });
  impl_->timer_thread = std::thread([impl = impl_] { impl->timer_loop(); });
}

Runtime::~Runtime() { shutdown(); }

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
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->timers.clear();
  }
  impl_->cv.notify_all();
  impl_->timer_cv.notify_all();
  impl_->blocking_cv.notify_all();
  auto self = std::this_thread::get_id();
  auto join_all = [&](std::vector<std::thread>& threads) {
    for (auto& t : threads) {
      if (t.get_id() == self) {
        t.detach();  // shut down from one of our own tasks: let it finish by itself
      } else if (t.joinable()) {
        t.join();
      }
    }
  };
  join_all(impl_->workers);
  join_all(impl_->blocking_threads);
  if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
}

}  // namespace framework
