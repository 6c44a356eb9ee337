#pragma once
// Rebuilds a release artifact from a cached older build and a BSDIFF40 patch, and
// accepts the result only when it is exactly the artifact that the integrity record
// describes.
//
// What the format needs, and all that is held: random access to the old build (an add
// step may read it anywhere), the three bzip2 streams of the patch read front to back,
// and the new build's length, known from the header before anything is written. The new
// build comes out in order, piece by piece; neither input nor output is held whole.
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "desktop_updates/release_file.hpp"
#include "desktop_updates/release_payload.hpp"

namespace desktop_updates {

using base::as_bytes;
using base::as_text;
using base::Bytes;
using base::ByteView;

// Random-access bytes for a patch application: a file read where needed, or memory.
class PatchInput {
 public:
  virtual ~PatchInput() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `n` bytes from `offset`; false when fewer exist or reading fails.
  virtual bool read(std::uint64_t offset, std::uint8_t* out, std::size_t n) const = 0;
};

class MemoryPatchInput final : public PatchInput {
 public:
  explicit MemoryPatchInput(ByteView bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::uint8_t* out, std::size_t n) const override;

 private:
  ByteView bytes_;
};

// An open file measured at `size` bytes; the descriptor stays the caller's.
class FilePatchInput final : public PatchInput {
 public:
  FilePatchInput(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::uint8_t* out, std::size_t n) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

// Hands the rebuilt artifact to `out` in order (exactly payload.size bytes in all when
// it succeeds), or fails with "desktop_update_patch_invalid" for any fault of the patch
// whatsoever, the digest of the result differing from payload.sha256 included. After a
// failure `out` may have seen a part of a build: the caller drops what it kept.
base::Result<void> apply_patch(const PatchInput& base, const PatchInput& patch, const ReleasePayload& payload,
                               const ByteSink& out);

// The same with both inputs in memory, collecting the result.
base::Result<Bytes> apply_patch(ByteView base, ByteView patch, const ReleasePayload& payload);

}  // namespace desktop_updates
