#include "shell/credentials/secret.hpp"

#include <cstring>
#include <mutex>

namespace shell {

namespace {

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}

WipeObserver& observer_slot() {
  static WipeObserver observer;
  return observer;
}

}  // namespace

void cleanse(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void set_wipe_observer(WipeObserver observer) {
  std::lock_guard lock(observer_mutex());
  observer_slot() = std::move(observer);
}

namespace detail {

void notify_wiped(const void* data, std::size_t capacity, std::size_t used) {
  std::lock_guard lock(observer_mutex());
  if (observer_slot()) observer_slot()({static_cast<const unsigned char*>(data), capacity}, used);
}

}  // namespace detail

}  // namespace shell
