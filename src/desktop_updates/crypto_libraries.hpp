#pragma once
// The hash and signature libraries of the update engine, loaded when an update first
// needs them: linked in, they would be mapped and relocated at every launch and stand in
// every symbol lookup the dynamic linker makes for the web engine, for work that runs
// only when an update is checked for. BLAKE2b and Ed25519 come from libsodium (its
// BLAKE2b has vector code); SHA-256 from libcrypto, which uses the CPU's SHA extensions.
#include <openssl/evp.h>
#include <sodium.h>

namespace desktop_updates {

struct SodiumCalls {
  decltype(&::crypto_generichash) generichash;
  decltype(&::crypto_generichash_init) generichash_init;
  decltype(&::crypto_generichash_update) generichash_update;
  decltype(&::crypto_generichash_final) generichash_final;
  decltype(&::crypto_sign_verify_detached) sign_verify_detached;
};

struct Sha256Calls {
  decltype(&::EVP_MD_CTX_new) ctx_new;
  decltype(&::EVP_MD_CTX_free) ctx_free;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_DigestInit_ex) init;
  decltype(&::EVP_DigestUpdate) update;
  decltype(&::EVP_DigestFinal_ex) final;
  decltype(&::EVP_Digest) digest;
};

// Loaded (and for libsodium initialised) once, by whichever thread asks first. Null when
// the library or one of its functions is missing, or its initialisation failed.
const SodiumCalls* sodium_calls();
const Sha256Calls* sha256_calls();

}  // namespace desktop_updates
