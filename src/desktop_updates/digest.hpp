#pragma once
// SHA-256 as 64 lower-case hexadecimal characters: the one digest form of the
// update engine (cache file names, record members and every comparison), and the form
// the installer checks what it unpacks against (framework/updater/sha256.hpp).
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace desktop_updates {

using base::as_bytes;
using base::as_text;
using base::Bytes;
using base::ByteView;

std::string digest(ByteView bytes);
std::string digest(std::string_view bytes);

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
  // The digest of everything fed so far; the stream starts over afterwards.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop_updates
