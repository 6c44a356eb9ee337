/*
 * Wraps the framework's SHA-256 so that a hasher that fails to start yields nullopt. Each call to
 * digest and each stream starts a hasher of its own.
 */
#include "desktop_updates/digest.hpp"

#include <utility>

#include "framework/updater/sha256.hpp"

namespace desktop_updates {

namespace {

std::optional<framework::Sha256> start() {
  auto sha = framework::Sha256::start();
  if (!sha) return std::nullopt;
  return std::move(*sha);
}

}  // namespace

// Starts a hasher and throws it away, only to find out whether one can be started.
bool digest_available() { return start().has_value(); }

struct Sha256Stream::Impl {
  // When start fails, update does nothing and finish always answers nullopt.
  std::optional<framework::Sha256> sha = start();  // none: no digest, whatever is fed
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(ByteView bytes) {
  if (impl_->sha) impl_->sha->update(bytes);
}

std::optional<std::string> Sha256Stream::finish() {
  if (!impl_->sha) return std::nullopt;
  return impl_->sha->finish();
}

std::optional<std::string> digest(ByteView bytes) {
  auto sha = start();
  if (!sha) return std::nullopt;
  sha->update(bytes);
  return sha->finish();
}

std::optional<std::string> digest(std::string_view bytes) { return digest(as_bytes(bytes)); }

}  // namespace desktop_updates
