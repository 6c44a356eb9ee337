#pragma once
// SHA-256 as 64 lower-case hexadecimal characters: the one digest form of the
// update engine (cache file names, record members and every comparison), and the form
// the installer checks what it unpacks against (framework/updater/sha256.hpp).
//
// The hashing library is loaded on first use. Where it cannot be loaded there is no
// digest: nullopt, which never equals a digest, so every comparison fails and every
// caller that names a file must give up.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace desktop_updates {

using base::as_bytes;
using base::as_text;
using base::Bytes;
using base::ByteView;

std::optional<std::string> digest(ByteView bytes);
std::optional<std::string> digest(std::string_view bytes);

// Whether digests can be made at all in this process (the library loads).
bool digest_available();

// Incremental form for data that arrives piece by piece (a download being written).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(ByteView bytes);
  // The digest of everything fed so far, or nullopt when there is none to be had; the
  // stream starts over afterwards.
  std::optional<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop_updates
