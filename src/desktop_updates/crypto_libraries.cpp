#include "desktop_updates/crypto_libraries.hpp"

#include <optional>

#include "sys/shared_library.hpp"

namespace desktop_updates {

namespace {

// The soname of the package built against (libsodium-dev).
constexpr const char* kSodiumLibrary = "libsodium.so.23";

// The handle stays open for the life of the process: the functions are kept.
std::optional<SodiumCalls> load_sodium() {
  void* library = sys::open_library(kSodiumLibrary);
  if (library == nullptr) return std::nullopt;
  SodiumCalls c{};
  decltype(&::sodium_init) init = nullptr;
  const bool found = sys::resolve_function(library, "sodium_init", init) &&
                     sys::resolve_function(library, "crypto_generichash", c.generichash) &&
                     sys::resolve_function(library, "crypto_generichash_init", c.generichash_init) &&
                     sys::resolve_function(library, "crypto_generichash_update", c.generichash_update) &&
                     sys::resolve_function(library, "crypto_generichash_final", c.generichash_final) &&
                     sys::resolve_function(library, "crypto_sign_verify_detached", c.sign_verify_detached);
  // Initialisation picks the vector code for this CPU; without it the portable code runs.
  if (!found || init() < 0) return std::nullopt;
  return c;
}

}  // namespace

const SodiumCalls* sodium_calls() {
  static const std::optional<SodiumCalls> calls = load_sodium();
  return calls ? &*calls : nullptr;
}

}  // namespace desktop_updates
