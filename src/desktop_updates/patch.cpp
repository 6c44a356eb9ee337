#include "desktop_updates/patch.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "desktop_updates/digest.hpp"
#include "desktop_updates/limits.hpp"

namespace desktop_updates {

namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr char kMagic[] = "BSDIFF40";
// Compressed input read ahead per stream, and the output produced per step of work.
constexpr std::size_t kInputChunk = 65'536;
constexpr std::size_t kOutputChunk = 262'144;

// 64-bit integer in sign-and-magnitude form, little-endian: the top bit of the
// last byte is the sign.
std::int64_t read_offset(const std::uint8_t* p) {
  std::uint64_t magnitude = p[7] & 0x7F;
  for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | p[i];
  const auto value = static_cast<std::int64_t>(magnitude);
  return (p[7] & 0x80) ? -value : value;
}

// Decompresses one bzip2 stream, stored at [start, start + size) of the patch, on
// demand and straight into the caller's buffer, so a block that claims a huge content
// costs only what is asked of it.
class BzipReader {
 public:
  BzipReader(const PatchInput& patch, std::uint64_t start, std::uint64_t size)
      : patch_(patch), next_(start), left_(size) {
    std::memset(&stream_, 0, sizeof stream_);
    ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    initialised_ = ok_;
  }
  ~BzipReader() {
    if (initialised_) BZ2_bzDecompressEnd(&stream_);
  }
  BzipReader(const BzipReader&) = delete;
  BzipReader& operator=(const BzipReader&) = delete;

  // Fills up to `n` bytes; returns how many arrived. Fewer than asked means the
  // stream ended; failed() tells a fault (corrupt or truncated data) from an end.
  std::size_t read(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n && ok_ && !ended_) {
      if (stream_.avail_in == 0) {
        if (left_ == 0) {
          ok_ = false;  // the compressed block ended before its stream did
          break;
        }
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kInputChunk));
        if (!patch_.read(next_, input_, chunk)) {
          ok_ = false;
          break;
        }
        stream_.next_in = reinterpret_cast<char*>(input_);
        stream_.avail_in = static_cast<unsigned>(chunk);
        next_ += chunk;
        left_ -= chunk;
      }
      const std::size_t want = std::min<std::size_t>(n - got, 1u << 30);
      stream_.next_out = reinterpret_cast<char*>(out + got);
      stream_.avail_out = static_cast<unsigned>(want);
      const int rc = BZ2_bzDecompress(&stream_);
      got += want - stream_.avail_out;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK) {
        ok_ = false;
      }
    }
    return got;
  }

  bool failed() const { return !ok_; }

 private:
  const PatchInput& patch_;
  bz_stream stream_;
  std::uint64_t next_;
  std::uint64_t left_;
  std::uint8_t input_[kInputChunk];
  bool ok_ = false;
  bool initialised_ = false;
  bool ended_ = false;
};

bool read_exact(BzipReader& in, std::uint8_t* out, std::size_t n) { return in.read(out, n) == n; }

}  // namespace

bool MemoryPatchInput::read(std::uint64_t offset, std::uint8_t* out, std::size_t n) const {
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
  return true;
}

bool FilePatchInput::read(std::uint64_t offset, std::uint8_t* out, std::size_t n) const {
  // Never past the length that was measured (and checked) when the file was opened.
  if (offset > size_ || n > size_ - offset) return false;
  return read_at(fd_, offset, out, n);
}

base::Result<void> apply_patch(const PatchInput& base, const PatchInput& patch, const ReleasePayload& payload,
                               const ByteSink& out) {
  const auto invalid = base::err(std::string(kPatchInvalid));
  std::uint8_t header[kHeaderSize];
  if (patch.size() < kHeaderSize || !patch.read(0, header, kHeaderSize) || std::memcmp(header, kMagic, 8) != 0) {
    return invalid;
  }
  const std::int64_t ctrl_len = read_offset(header + 8);
  const std::int64_t diff_len = read_offset(header + 16);
  const std::int64_t new_len = read_offset(header + 24);
  const std::uint64_t body = patch.size() - kHeaderSize;
  if (ctrl_len < 0 || diff_len < 0 || static_cast<std::uint64_t>(ctrl_len) > body ||
      static_cast<std::uint64_t>(diff_len) > body - static_cast<std::uint64_t>(ctrl_len)) {
    return invalid;
  }
  // Nothing is written before the claimed length is the record's: a hostile header
  // cannot make us produce more than the signed size.
  // A record outside its valid range (never empty, never over the cap) admits no patch.
  if (payload.size == 0 || payload.size > kUpdateSizeCap || new_len < 0 ||
      static_cast<std::uint64_t>(new_len) != payload.size) {
    return invalid;
  }

  const auto ctrl_size = static_cast<std::uint64_t>(ctrl_len);
  const auto diff_size = static_cast<std::uint64_t>(diff_len);
  std::unique_ptr<BzipReader> ctrl, diff, extra;
  std::unique_ptr<std::uint8_t[]> piece, from_base;
  try {
    ctrl = std::make_unique<BzipReader>(patch, kHeaderSize, ctrl_size);
    diff = std::make_unique<BzipReader>(patch, kHeaderSize + ctrl_size, diff_size);
    extra = std::make_unique<BzipReader>(patch, kHeaderSize + ctrl_size + diff_size, body - ctrl_size - diff_size);
    piece.reset(new std::uint8_t[kOutputChunk]);
    from_base.reset(new std::uint8_t[kOutputChunk]);
  } catch (const std::bad_alloc&) {
    return invalid;
  }
  const std::uint64_t out_size = payload.size;
  std::uint64_t out_pos = 0;
  std::int64_t base_pos = 0;
  Sha256Stream sha;
  const auto emit = [&](std::size_t n) {
    const ByteView bytes(piece.get(), n);
    sha.update(bytes);
    out(bytes);
    out_pos += n;
  };

  for (;;) {
    std::uint8_t triple[24];
    const std::size_t got = ctrl->read(triple, sizeof triple);
    if (ctrl->failed()) return invalid;
    if (got == 0) break;  // the control stream ended between triples
    if (got != sizeof triple) return invalid;
    const std::int64_t add = read_offset(triple);
    const std::int64_t copy = read_offset(triple + 8);
    const std::int64_t seek = read_offset(triple + 16);
    if (add < 0 || copy < 0) return invalid;

    // Add: difference bytes plus the base bytes at the same offset, all inside the base.
    const auto add_len = static_cast<std::uint64_t>(add);
    if (add_len > out_size - out_pos) return invalid;
    if (add_len > 0) {
      const auto from = static_cast<std::uint64_t>(base_pos);
      if (from > base.size() || add_len > base.size() - from) return invalid;
      for (std::uint64_t done = 0; done < add_len;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(add_len - done, kOutputChunk));
        if (!read_exact(*diff, piece.get(), n) || !base.read(from + done, from_base.get(), n)) return invalid;
        for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<std::uint8_t>(piece[i] + from_base[i]);
        emit(n);
        done += n;
      }
      base_pos += add;
    }

    // Copy: extra bytes as they are.
    const auto copy_len = static_cast<std::uint64_t>(copy);
    if (copy_len > out_size - out_pos) return invalid;
    for (std::uint64_t done = 0; done < copy_len;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(copy_len - done, kOutputChunk));
      if (!read_exact(*extra, piece.get(), n)) return invalid;
      emit(n);
      done += n;
    }

    // Seek within the base; the position may pass the end (nothing is read
    // there unless a later add needs it) but never goes below 0.
    std::int64_t moved = 0;
    if (__builtin_add_overflow(base_pos, seek, &moved) || moved < 0) return invalid;
    base_pos = moved;
  }

  if (out_pos != out_size) return invalid;
  if (sha.finish() != payload.sha256) return invalid;
  return {};
}

base::Result<Bytes> apply_patch(ByteView base, ByteView patch, const ReleasePayload& payload) {
  Bytes result;
  auto applied = apply_patch(MemoryPatchInput(base), MemoryPatchInput(patch), payload,
                             [&](ByteView piece) { result.insert(result.end(), piece.begin(), piece.end()); });
  if (!applied) return std::move(applied).failure();
  return result;
}

}  // namespace desktop_updates
