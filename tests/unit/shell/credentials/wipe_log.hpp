#pragma once
// A wiper for the credential tests: it zeroes as the shell's own does and notes every
// wipe of a buffer.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/credentials/secret.hpp"

namespace credentials_test {

class WipeLog final : public shell::Wiper {
 public:
  // One wipe: the allocation (checked to be all zero once wiped) and the length that
  // was in use before.
  struct Entry {
    const unsigned char* data;
    std::size_t capacity;
    std::size_t used;
    bool all_zero;
  };

  // A wipe zeroes the used length, then the whole allocation: two calls in a row.
  void zero(void* data, std::size_t size) const override {
    shell::system_wiper().zero(data, size);
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::lock_guard lock(m_);
    if (!used_) {
      used_ = size;
      return;
    }
    entries_.push_back({bytes, size, *used_, std::all_of(bytes, bytes + size, [](unsigned char c) { return c == 0; })});
    used_.reset();
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(m_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(m_);
    entries_.clear();
  }
  bool wiped(const void* data, std::size_t capacity) const {
    const auto all = entries();
    return std::any_of(all.begin(), all.end(),
                       [&](const Entry& e) { return e.data == data && e.capacity == capacity; });
  }
  bool wiped_used(std::size_t used) const {
    const auto all = entries();
    return std::any_of(all.begin(), all.end(), [&](const Entry& e) { return e.used == used; });
  }
  bool all_zero() const {
    const auto all = entries();
    return std::all_of(all.begin(), all.end(), [](const Entry& e) { return e.all_zero; });
  }

 private:
  mutable std::mutex m_;
  mutable std::optional<std::size_t> used_;
  mutable std::vector<Entry> entries_;
};

}  // namespace credentials_test
