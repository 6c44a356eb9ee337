/*
 * Supplies the process-wide Wiper, whose zero forwards to cleanse, and cleanse skips a null or
 * empty buffer and otherwise zeroes it with explicit_bzero.
 */
#include "shell/credentials/secret.hpp"

#include <cstring>

namespace shell {

namespace {

class SystemWiper final : public Wiper {
 public:
  void zero(void* data, std::size_t size) const override { cleanse(data, size); }
};

}  // namespace

void cleanse(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

const Wiper& system_wiper() {
  static const SystemWiper wiper;
  return wiper;
}

}  // namespace shell
