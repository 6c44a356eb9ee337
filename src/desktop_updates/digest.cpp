#include "desktop_updates/digest.hpp"

#include <array>
#include <new>

#include "desktop_updates/crypto_libraries.hpp"

namespace desktop_updates {

namespace {

// Without the library there is no digest to answer with, as when memory runs out.
const Sha256Calls& calls() {
  const Sha256Calls* c = sha256_calls();
  if (c == nullptr) throw std::bad_alloc();
  return *c;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { sha256_calls()->ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

CtxPtr new_sha256_ctx() {
  const Sha256Calls& c = calls();
  CtxPtr ctx(c.ctx_new());
  if (!ctx || c.init(ctx.get(), c.sha256(), nullptr) != 1) throw std::bad_alloc();
  return ctx;
}

}  // namespace

std::string to_hex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

struct Sha256Stream::Impl {
  CtxPtr ctx = new_sha256_ctx();
  const Sha256Calls& c = *sha256_calls();  // loaded by the line above
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(ByteView bytes) {
  // SHA-256 updates cannot fail for an initialised context.
  if (!bytes.empty()) impl_->c.update(impl_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish() {
  std::array<std::uint8_t, 32> md{};
  unsigned int len = 0;
  const Sha256Calls& c = impl_->c;
  c.final(impl_->ctx.get(), md.data(), &len);
  c.init(impl_->ctx.get(), c.sha256(), nullptr);
  return to_hex(ByteView(md.data(), len));
}

std::string digest(ByteView bytes) {
  std::array<std::uint8_t, 32> md{};
  unsigned int len = 0;
  const Sha256Calls& c = calls();
  if (c.digest(bytes.data(), bytes.size(), md.data(), &len, c.sha256(), nullptr) != 1) throw std::bad_alloc();
  return to_hex(ByteView(md.data(), len));
}

std::string digest(std::string_view bytes) { return digest(as_bytes(bytes)); }

}  // namespace desktop_updates
