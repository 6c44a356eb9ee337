/*
 * Computes SHA-256 through libcrypto functions looked up at run time instead of linked. The first
 * call to calls() loads the library and fills one Calls table that every Sha256 shares. start() is
 * the only way to get an object, so a live context means the table loaded, and the other methods
 * use it without checking. finish() gives the hex digest and restarts the same context, so one
 * object can hash several inputs in turn.
 */
#include "framework/updater/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <optional>
#include <utility>

#include "sys/shared_library.hpp"

namespace framework {

namespace {

// The soname of the package built against (libssl-dev).
constexpr const char* kCryptoLibrary = "libcrypto.so.3";
static_assert(OPENSSL_VERSION_MAJOR == 3);

struct Calls {
  decltype(&::EVP_MD_CTX_new) ctx_new;
  decltype(&::EVP_MD_CTX_free) ctx_free;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_DigestInit_ex) init;
  decltype(&::EVP_DigestUpdate) update;
  decltype(&::EVP_DigestFinal_ex) final;
};

// The handle stays open for the life of the process: the functions are kept.
std::optional<Calls> load() {
  void* library = sys::open_library(kCryptoLibrary);
  if (library == nullptr) return std::nullopt;
  Calls c{};
  // The && chain stops at the first function not found, and the table is then discarded: a partly
  // filled table is never returned.
  const bool found = sys::resolve_function(library, "EVP_MD_CTX_new", c.ctx_new) &&
                     sys::resolve_function(library, "EVP_MD_CTX_free", c.ctx_free) &&
                     sys::resolve_function(library, "EVP_sha256", c.sha256) &&
                     sys::resolve_function(library, "EVP_DigestInit_ex", c.init) &&
                     sys::resolve_function(library, "EVP_DigestUpdate", c.update) &&
                     sys::resolve_function(library, "EVP_DigestFinal_ex", c.final);
  if (!found) return std::nullopt;
  return c;
}

// Loaded once, by whichever thread asks first; null when it cannot be.
const Calls* calls() {
  // A function-local static is initialised once even with concurrent callers, and a failed load is
  // kept too, so later calls do not try again.
  static const std::optional<Calls> loaded = load();
  return loaded ? &*loaded : nullptr;
}

}  // namespace

base::Result<Sha256> Sha256::start() {
  const Calls* c = calls();
  if (c == nullptr) return base::err(std::string("SHA-256 is unavailable: ") + kCryptoLibrary + " cannot be loaded");
  EVP_MD_CTX* ctx = c->ctx_new();
  if (ctx == nullptr) return base::err("SHA-256 cannot start: out of memory");
  if (c->init(ctx, c->sha256(), nullptr) != 1) {
    c->ctx_free(ctx);
    return base::err("SHA-256 cannot start");
  }
  return Sha256(ctx);
}

// A hash exists only once the library has loaded.
Sha256::~Sha256() {
  if (ctx_ != nullptr) calls()->ctx_free(ctx_);
}

// The source is left with a null context, so its destructor frees nothing.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Swapping hands this object's old context to the source, which frees it when it is destroyed.
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // Updates cannot fail for an initialised context.
  if (!bytes.empty()) calls()->update(ctx_, bytes.data(), bytes.size());
}

std::string Sha256::finish() {
  const Calls& c = *calls();
  std::array<std::uint8_t, 32> md{};
  unsigned int len = 0;
  c.final(ctx_, md.data(), &len);
  // Restarting the context right after the final step lets the next update begin a fresh digest.
  c.init(ctx_, c.sha256(), nullptr);
  return to_hex(std::span<const std::uint8_t>(md.data(), len));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // For example, byte 0x3c gives kHex[3] and then kHex[12], which is "3c".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace framework
