#include "desktop_updates/digest.hpp"

#include <new>

#include "framework/updater/sha256.hpp"

namespace desktop_updates {

namespace {

// Without the library there is no digest to answer with, as when memory runs out.
framework::Sha256 start() {
  auto sha = framework::Sha256::start();
  if (!sha) throw std::bad_alloc();
  return std::move(*sha);
}

}  // namespace

struct Sha256Stream::Impl {
  framework::Sha256 sha = start();
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(ByteView bytes) { impl_->sha.update(bytes); }

std::string Sha256Stream::finish() { return impl_->sha.finish(); }

std::string digest(ByteView bytes) {
  framework::Sha256 sha = start();
  sha.update(bytes);
  return sha.finish();
}

std::string digest(std::string_view bytes) { return digest(as_bytes(bytes)); }

}  // namespace desktop_updates
