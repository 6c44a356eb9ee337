/*
 * Verifies minisign signatures over update data with Ed25519 through the sodium call table. Key
 * and signature texts arrive base64-encoded: decode_text turns them into UTF-8 text, and
 * split_lines and decode_fixed cut that text into fixed-size binary fields. verify_parsed then
 * picks the signed message, the data itself for "Ed" and its BLAKE2b-512 for "ED", and every check
 * ends with the global signature. SignatureCheck runs the same steps over data fed in pieces: the
 * constructor parses and validates once, update hashes or buffers, and finish gives a single
 * answer.
 */
#include "desktop_updates/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "desktop_updates/crypto_libraries.hpp"
#include "desktop_updates/limits.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace desktop_updates {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits a minisign text into exactly `count` lines. Lines end with "\n" (a "\r"
// before it is dropped, as minisign itself does); the last line may lack its line
// feed, and nothing but empty lines may follow.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count) {
  // Each turn cuts one line; a text ending in "\n" leaves nothing behind, so no phantom last line
  // is counted. Example: "a\r\nb\n\n" gives ["a", "b", ""], which passes for a count of 2 and is
  // cut to ["a", "b"].
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  // Extra lines are tolerated only when empty, and they are dropped so that callers index exactly
  // `count` lines.
  if (lines.size() < count) return std::nullopt;
  for (std::size_t i = count; i < lines.size(); ++i) {
    if (!lines[i].empty()) return std::nullopt;
  }
  lines.resize(count);
  return lines;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_fixed(std::string_view line) {
  // Blanks around the line are dropped before decoding. A decoded length other than N rejects the
  // line, so the copy below always fills `out` exactly.
  const auto bytes = text::base64_decode(trim_blanks(line));
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, ByteView message) {
  // A null pointer with length 0 is not accepted everywhere; give empty data a real address.
  static constexpr std::uint8_t kEmpty = 0;
  const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
  const SodiumCalls* sodium = sodium_calls();
  // A missing sodium table counts as a failed verification rather than a separate error.
  return sodium != nullptr && sodium->sign_verify_detached(sig, data, message.size(), key.data()) == 0;
}

constexpr std::size_t kPrehashSize = 64;  // BLAKE2b-512
static_assert(kPrehashSize <= crypto_generichash_BYTES_MAX);

// Unkeyed BLAKE2b with a 64-byte output; nullopt when the sodium table is absent or hashing fails.
// Empty data gets the same real address as in ed25519_verify.
std::optional<std::array<std::uint8_t, kPrehashSize>> blake2b512(ByteView data) {
  static constexpr std::uint8_t kEmpty = 0;
  std::array<std::uint8_t, kPrehashSize> out{};
  const SodiumCalls* sodium = sodium_calls();
  if (sodium == nullptr ||
      sodium->generichash(out.data(), out.size(), data.empty() ? &kEmpty : data.data(), data.size(), nullptr, 0) != 0) {
    return std::nullopt;
  }
  return out;
}

// Only the two algorithm bytes decide. Any pair other than "Ed" or "ED" makes both tests false, so
// verify_message refuses it.
bool is_legacy(const MinisignSignature& sig) { return sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd'; }
bool is_prehashed(const MinisignSignature& sig) { return sig.algorithm[0] == 'E' && sig.algorithm[1] == 'D'; }

// The global signature covers the signature bytes and the trusted comment.
bool verify_global(const MinisignPublicKey& pk, const MinisignSignature& sig) {
  // The message is the 64 signature bytes followed by the trusted-comment text, as stored without
  // its prefix and without a line ending.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return ed25519_verify(pk.key, sig.global_signature.data(), global);
}

// `message`: the data itself for a legacy signature, its BLAKE2b-512 for a prehashed one.
bool verify_message(const MinisignPublicKey& pk, const MinisignSignature& sig, ByteView message) {
  // The key id is compared before any cryptographic work. The global signature is checked only
  // after the message signature passes, so a trusted comment is never accepted on its own.
  if (sig.key_id != pk.key_id || !(is_legacy(sig) || is_prehashed(sig))) return false;
  if (!ed25519_verify(pk.key, sig.signature.data(), message)) return false;
  return verify_global(pk, sig);
}

bool verify_parsed(const MinisignPublicKey& pk, const MinisignSignature& sig, ByteView data) {
  // A signature of neither form also takes this path, and verify_message rejects it by its
  // algorithm.
  if (!is_prehashed(sig)) return verify_message(pk, sig, data);
  const auto hash = blake2b512(data);
  return hash && verify_message(pk, sig, ByteView(hash->data(), hash->size()));
}

// Base64 text that must decode to UTF-8 text.
std::optional<std::string> decode_text(std::string_view b64) {
  // Bad base64 and bytes that are not valid UTF-8 both collapse into nullopt.
  const auto bytes = text::base64_decode(b64);
  if (!bytes || !text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
    return std::nullopt;
  return std::string(as_text(*bytes));
}

}  // namespace

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = split_lines(text, 2);
  // Only the prefix of the untrusted comment is checked; its text is ignored.
  if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  // The key blob is 42 bytes: 2 algorithm bytes that must read "Ed", an 8-byte key id, then the
  // 32-byte Ed25519 key, matching the copy offsets below.
  const auto raw = decode_fixed<42>((*lines)[1]);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text, 4);
  if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix) || !(*lines)[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  // The signature line is 74 bytes: 2 algorithm bytes, an 8-byte key id and 64 signature bytes.
  // The algorithm is not checked here, so a parsed signature can still be refused at verification.
  const auto raw = decode_fixed<74>((*lines)[1]);
  const auto global = decode_fixed<64>((*lines)[3]);
  if (!raw || !global) return std::nullopt;
  MinisignSignature sig;
  std::copy_n(raw->begin(), 2, sig.algorithm.begin());
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // The comment is kept exactly as written after its prefix, trailing blanks included, because the
  // global signature covers these very bytes.
  sig.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  sig.global_signature = *global;
  return sig;
}

base::Result<void> verify(std::string_view pubkey_text, ByteView data, std::string_view signature_text) {
  // Decoding, parsing and cryptographic failures all return this one error, so the result never
  // says which step failed.
  const auto invalid = base::err(std::string(kSignatureInvalid));
  const auto key_text = decode_text(pubkey_text);
  const auto sig_text = decode_text(signature_text);
  if (!key_text || !sig_text) return invalid;
  const auto key = parse_minisign_public_key(*key_text);
  const auto sig = parse_minisign_signature(*sig_text);
  if (!key || !sig || !verify_parsed(*key, *sig, data)) return invalid;
  return {};
}

base::Result<void> verify(const Environment& env, ByteView data, std::string_view signature_text) {
  return verify(env.updater_pubkey, data, signature_text);
}

// A non-null `sodium` also marks prehashed streaming; null means legacy mode, which collects the
// pieces in `data`. Once `failed` is set it stays set: update ignores input and finish refuses.
struct SignatureCheck::Impl {
  std::optional<MinisignPublicKey> key;
  std::optional<MinisignSignature> sig;
  const SodiumCalls* sodium = nullptr;  // prehashed only
  crypto_generichash_state blake2b{};   // prehashed only
  Bytes data;                           // legacy only
  bool failed = false;
};

SignatureCheck::SignatureCheck(std::string_view pubkey_text, std::string_view signature_text,
                               std::uint64_t expected_length)
    : impl_(std::make_unique<Impl>()) {
  Impl& c = *impl_;
  const auto key_text = decode_text(pubkey_text);
  const auto sig_text = decode_text(signature_text);
  if (key_text) c.key = parse_minisign_public_key(*key_text);
  if (sig_text) c.sig = parse_minisign_signature(*sig_text);
  // No data can save a check whose key or signature is unusable: nothing is hashed then.
  if (!c.key || !c.sig || c.sig->key_id != c.key->key_id || !(is_legacy(*c.sig) || is_prehashed(*c.sig))) {
    c.failed = true;
    return;
  }
  // Prehashed mode needs no buffer. The hash state is set up for a 64-byte digest, and any sodium
  // failure sets `failed`.
  if (is_prehashed(*c.sig)) {
    c.sodium = sodium_calls();
    if (c.sodium == nullptr || c.sodium->generichash_init(&c.blake2b, nullptr, 0, kPrehashSize) != 0) c.failed = true;
    return;
  }
  // A buffer grown piece by piece would briefly need twice the data while it moves.
  try {
    // Zero (the default) or a length over the cap reserves nothing; update still enforces the cap
    // as the pieces arrive.
    if (expected_length <= kUpdateSizeCap) c.data.reserve(static_cast<std::size_t>(expected_length));
  } catch (const std::bad_alloc&) {
    c.failed = true;
  }
}

SignatureCheck::SignatureCheck(const Environment& env, std::string_view signature_text, std::uint64_t expected_length)
    : SignatureCheck(env.updater_pubkey, signature_text, expected_length) {}

SignatureCheck::~SignatureCheck() = default;

void SignatureCheck::update(ByteView piece) {
  Impl& c = *impl_;
  // Empty pieces change nothing and are skipped.
  if (c.failed || piece.empty()) return;
  if (c.sodium != nullptr) {
    if (c.sodium->generichash_update(&c.blake2b, piece.data(), piece.size()) != 0) c.failed = true;
    return;
  }
  // Written as a subtraction so it cannot overflow, since data.size() never exceeds the cap.
  // Example: with 10 bytes below the cap already buffered, an 11-byte piece fails and frees the
  // buffer.
  if (piece.size() > kUpdateSizeCap - c.data.size()) {
    c.failed = true;
    c.data = Bytes();
    return;
  }
  try {
    c.data.insert(c.data.end(), piece.begin(), piece.end());
  } catch (const std::bad_alloc&) {
    c.failed = true;
    c.data = Bytes();
  }
}

base::Result<void> SignatureCheck::finish() {
  Impl& c = *impl_;
  const auto invalid = base::err(std::string(kSignatureInvalid));
  if (c.failed) return invalid;
  c.failed = true;  // one answer per check
  if (c.sodium == nullptr) {
    // Moving the buffer into a local releases its memory when finish returns, whatever the
    // outcome.
    const Bytes data = std::move(c.data);
    if (!verify_message(*c.key, *c.sig, data)) return invalid;
    return {};
  }
  std::array<std::uint8_t, kPrehashSize> hash{};
  // The finished 64-byte digest is verified as the message, just as verify_parsed does for whole
  // data.
  if (c.sodium->generichash_final(&c.blake2b, hash.data(), hash.size()) != 0) return invalid;
  if (!verify_message(*c.key, *c.sig, ByteView(hash.data(), hash.size()))) return invalid;
  return {};
}

}  // namespace desktop_updates
