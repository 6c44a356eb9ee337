#pragma once
// SHA-256, the digest releases are compared by, written as 64 lower-case hexadecimal
// characters. It comes from libcrypto (which uses the CPU's SHA extensions), loaded the
// first time a digest is asked for: linked in, the library would be mapped and searched
// at every launch for work that runs only around an update. Both the installer and the
// update engine hash through here.
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"

struct evp_md_ctx_st;

namespace framework {

class Sha256 {
 public:
  // A new hash. Fails when libcrypto cannot be loaded or lacks a function; the loader's
  // reason is then on standard error.
  static base::Result<Sha256> start();

  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the hash starts over afterwards.
  std::string finish();

 private:
  explicit Sha256(evp_md_ctx_st* ctx) : ctx_(ctx) {}
  evp_md_ctx_st* ctx_ = nullptr;
};

// Lower-case hexadecimal, two characters per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace framework
