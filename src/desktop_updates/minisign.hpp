#pragma once
// Minisign signatures: the published public-key and signature text formats, and
// verification with legacy ("Ed", the data itself) and prehashed ("ED",
// BLAKE2b-512 of the data) signatures alike.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "desktop_updates/environment.hpp"

namespace desktop_updates {

using base::as_bytes;
using base::as_text;
using base::Bytes;
using base::ByteView;

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed" or "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The two-line public-key text (untrusted comment, base64 key line).
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The four-line signature text (untrusted comment, signature, trusted comment,
// global signature).
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks `data` against `signature_text` (base64 of a minisign signature text)
// with `pubkey_text` (base64 of a minisign public-key text). Every failure is
// "desktop_update_signature_invalid".
base::Result<void> verify(std::string_view pubkey_text, ByteView data, std::string_view signature_text);
// The same with the updater public key of the environment.
base::Result<void> verify(const Environment& env, ByteView data, std::string_view signature_text);

// The same check for data that comes in pieces (a file read in chunks). The key and the
// signature are read at construction; a prehashed ("ED") signature then hashes every
// piece as it comes, while a legacy ("Ed") one signs the data itself, which Ed25519 must
// see whole: those pieces are collected, up to kUpdateSizeCap bytes, in one buffer sized
// by `expected_length` when the caller knows it.
class SignatureCheck {
 public:
  SignatureCheck(std::string_view pubkey_text, std::string_view signature_text, std::uint64_t expected_length = 0);
  SignatureCheck(const Environment& env, std::string_view signature_text, std::uint64_t expected_length = 0);
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  void update(ByteView piece);
  // "desktop_update_signature_invalid" unless the data fed so far passes every check.
  // The check is spent afterwards: a second answer is always a failure.
  base::Result<void> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop_updates
