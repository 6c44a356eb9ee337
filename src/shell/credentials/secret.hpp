#pragma once
// Wiping of buffers that held a secret (the cloud token, the session's JSON text, the
// bytes read from the session file) before their memory goes back to the allocator.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Overwrites bytes with zeros in a way the optimiser cannot drop.
void cleanse(void* data, std::size_t size);

// Told after every wipe, with the buffer's whole allocation (already zeroed) and the
// length that was in use before. Meant for tests; unset in the application.
using WipeObserver = std::function<void(std::span<const unsigned char> allocation, std::size_t used)>;
void set_wipe_observer(WipeObserver observer);

namespace detail {
void notify_wiped(const void* data, std::size_t capacity, std::size_t used);
}

// Zeroes the used length first, then the whole allocated capacity, and leaves the
// container empty (its allocation is kept until the container is released).
template <class Container>
void wipe(Container& c) {
  using T = typename Container::value_type;
  static_assert(sizeof(T) == 1, "secret buffers hold bytes");
  const std::size_t used = c.size();
  cleanse(c.data(), used);
  // Growing to the capacity stays inside the allocation and makes the spare bytes
  // addressable without stepping outside the container's contract.
  c.resize(c.capacity());
  cleanse(c.data(), c.size());
  detail::notify_wiped(c.data(), c.size(), used);
  c.clear();
}

// An allocator that zeroes every block it gives back, so the copies left behind when a
// secret buffer grows never reach the heap unwiped.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A secret text that is wiped when it goes out of scope, on every path.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText() { wipe(text_); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  SecretString& get() { return text_; }
  const SecretString& get() const { return text_; }
  std::string_view view() const { return text_; }

 private:
  SecretString text_;
};

// Wipes a std::string on scope exit (for secrets that arrive as plain strings).
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace shell
