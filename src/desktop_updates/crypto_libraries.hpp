#pragma once
// The signature library of the update engine, loaded when an update first needs it:
// linked in, it would be mapped and relocated at every launch and stand in every symbol
// lookup the dynamic linker makes for the web engine, for work that runs only when an
// update is checked for. BLAKE2b and Ed25519 come from libsodium (its BLAKE2b has vector
// code); SHA-256 comes the same way from the framework's updater (sha256.hpp).
#include <sodium.h>

namespace desktop_updates {

struct SodiumCalls {
  decltype(&::crypto_generichash) generichash;
  decltype(&::crypto_generichash_init) generichash_init;
  decltype(&::crypto_generichash_update) generichash_update;
  decltype(&::crypto_generichash_final) generichash_final;
  decltype(&::crypto_sign_verify_detached) sign_verify_detached;
};

// Loaded and initialised once, by whichever thread asks first. Null when the library or
// one of its functions is missing, or its initialisation failed.
const SodiumCalls* sodium_calls();

}  // namespace desktop_updates
