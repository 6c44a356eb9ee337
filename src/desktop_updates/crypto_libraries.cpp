#include "desktop_updates/crypto_libraries.hpp"

#include <optional>

#include "sys/shared_library.hpp"

namespace desktop_updates {

namespace {

// The sonames of the packages built against (libsodium-dev, libssl-dev).
constexpr const char* kSodiumLibrary = "libsodium.so.23";
constexpr const char* kCryptoLibrary = "libcrypto.so.3";
static_assert(OPENSSL_VERSION_MAJOR == 3);

template <typename Fn>
bool resolve(void* library, const char* name, Fn& fn) {
  fn = sys::library_function<Fn>(library, name);
  return fn != nullptr;
}

// The handles stay open for the life of the process: the functions are kept.
std::optional<SodiumCalls> load_sodium() {
  void* library = sys::open_library(kSodiumLibrary);
  if (library == nullptr) return std::nullopt;
  SodiumCalls c{};
  decltype(&::sodium_init) init = nullptr;
  const bool found = resolve(library, "sodium_init", init) && resolve(library, "crypto_generichash", c.generichash) &&
                     resolve(library, "crypto_generichash_init", c.generichash_init) &&
                     resolve(library, "crypto_generichash_update", c.generichash_update) &&
                     resolve(library, "crypto_generichash_final", c.generichash_final) &&
                     resolve(library, "crypto_sign_verify_detached", c.sign_verify_detached);
  // Initialisation picks the vector code for this CPU; without it the portable code runs.
  if (!found || init() < 0) return std::nullopt;
  return c;
}

std::optional<Sha256Calls> load_sha256() {
  void* library = sys::open_library(kCryptoLibrary);
  if (library == nullptr) return std::nullopt;
  Sha256Calls c{};
  const bool found = resolve(library, "EVP_MD_CTX_new", c.ctx_new) && resolve(library, "EVP_MD_CTX_free", c.ctx_free) &&
                     resolve(library, "EVP_sha256", c.sha256) && resolve(library, "EVP_DigestInit_ex", c.init) &&
                     resolve(library, "EVP_DigestUpdate", c.update) &&
                     resolve(library, "EVP_DigestFinal_ex", c.final) && resolve(library, "EVP_Digest", c.digest);
  if (!found) return std::nullopt;
  return c;
}

}  // namespace

const SodiumCalls* sodium_calls() {
  static const std::optional<SodiumCalls> calls = load_sodium();
  return calls ? &*calls : nullptr;
}

const Sha256Calls* sha256_calls() {
  static const std::optional<Sha256Calls> calls = load_sha256();
  return calls ? &*calls : nullptr;
}

}  // namespace desktop_updates
