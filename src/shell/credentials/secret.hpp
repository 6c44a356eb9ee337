#pragma once
// Wiping of buffers that held a secret (the cloud token, the session's JSON text, the
// bytes read from the session file) before their memory goes back to the allocator.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

// Overwrites bytes with zeros in a way the optimiser cannot drop.
void cleanse(void* data, std::size_t size);

// What zeroes a secret buffer. The credential store wipes through the one its caller
// hands it, so that a test can watch every wipe.
class Wiper {
 public:
  virtual ~Wiper() = default;
  // Overwrites the bytes with zeros in a way the optimiser cannot drop.
  virtual void zero(void* data, std::size_t size) const = 0;
};

// cleanse.
const Wiper& system_wiper();

// Zeroes the used length first, then the whole allocated capacity, and leaves the
// container empty (its allocation is kept until the container is released).
template <class Container>
void wipe(Container& c, const Wiper& wiper) {
  using T = typename Container::value_type;
  static_assert(sizeof(T) == 1, "secret buffers hold bytes");
  wiper.zero(c.data(), c.size());
  // Growing to the capacity stays inside the allocation and makes the spare bytes
  // addressable without stepping outside the container's contract.
  c.resize(c.capacity());
  wiper.zero(c.data(), c.size());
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
  explicit SecretText(const Wiper& wiper) : wiper_(wiper) {}
  ~SecretText() { wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  SecretString& get() { return text_; }
  const SecretString& get() const { return text_; }
  std::string_view view() const { return text_; }
  // Wipes it now, as its end would.
  void wipe() { shell::wipe(text_, wiper_); }

 private:
  const Wiper& wiper_;
  SecretString text_;
};

// Wipes a std::string on scope exit (for secrets that arrive as plain strings).
class WipeOnExit {
 public:
  WipeOnExit(std::string& s, const Wiper& wiper) : s_(s), wiper_(wiper) {}
  ~WipeOnExit() { wipe(s_, wiper_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
  const Wiper& wiper_;
};

}  // namespace shell
