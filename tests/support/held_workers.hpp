#pragma once
// Occupies every worker of a runtime until released (at the latest when the object
// goes), for tests of what must go on while the workers are busy.
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "framework/runtime.hpp"

namespace test_support {

class HeldWorkers {
 public:
  explicit HeldWorkers(framework::Runtime& runtime) {
    const std::shared_future<void> released = release_.get_future().share();
    for (unsigned i = 0; i < runtime.worker_count(); ++i) {
      auto started = std::make_shared<std::promise<void>>();
      started_.push_back(started->get_future());
      runtime.spawn([started, released] {
        started->set_value();
        released.wait();
      });
    }
  }
  ~HeldWorkers() { release(); }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;

  // True once each worker runs one of the holding tasks; false when one of them has not
  // started within the bound (a worker is held by something else).
  bool all_held(std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (auto& s : started_) {
      if (s.wait_until(deadline) != std::future_status::ready) return false;
    }
    return true;
  }

  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::vector<std::future<void>> started_;
  bool released_ = false;
};

}  // namespace test_support
