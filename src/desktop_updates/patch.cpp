#include "desktop_updates/patch.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "desktop_updates/digest.hpp"
#include "desktop_updates/limits.hpp"

namespace desktop_updates {

namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr char kMagic[] = "BSDIFF40";

// 64-bit integer in sign-and-magnitude form, little-endian: the top bit of the
// last byte is the sign.
std::int64_t read_offset(const std::uint8_t* p) {
  std::uint64_t magnitude = p[7] & 0x7F;
  for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | p[i];
  const auto value = static_cast<std::int64_t>(magnitude);
  return (p[7] & 0x80) ? -value : value;
}

// Decompresses one in-memory bzip2 stream on demand, straight into the caller's
// buffer, so a block that claims a huge content costs only what is asked of it.
class BzipReader {
 public:
  BzipReader(const std::uint8_t* data, std::size_t size) : next_(data), left_(size) {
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
        const std::size_t chunk = std::min<std::size_t>(left_, UINT_MAX);
        stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(next_));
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
  bz_stream stream_;
  const std::uint8_t* next_;
  std::size_t left_;
  bool ok_ = false;
  bool initialised_ = false;
  bool ended_ = false;
};

bool read_exact(BzipReader& in, std::uint8_t* out, std::size_t n) { return in.read(out, n) == n; }

}  // namespace

framework::Result<Bytes> apply_patch(ByteView base, ByteView patch, const ReleasePayload& payload) {
  const auto invalid = framework::err(std::string(kPatchInvalid));
  if (patch.size() < kHeaderSize || std::memcmp(patch.data(), kMagic, 8) != 0) return invalid;
  const std::int64_t ctrl_len = read_offset(patch.data() + 8);
  const std::int64_t diff_len = read_offset(patch.data() + 16);
  const std::int64_t new_len = read_offset(patch.data() + 24);
  const std::uint64_t body = patch.size() - kHeaderSize;
  if (ctrl_len < 0 || diff_len < 0 || static_cast<std::uint64_t>(ctrl_len) > body ||
      static_cast<std::uint64_t>(diff_len) > body - static_cast<std::uint64_t>(ctrl_len)) {
    return invalid;
  }
  // Nothing is allocated before the claimed length is the record's: a hostile
  // header cannot make us reserve more than the signed size.
  // A record outside its valid range (never empty, never over the cap) admits no patch.
  if (payload.size == 0 || payload.size > kUpdateSizeCap || new_len < 0 ||
      static_cast<std::uint64_t>(new_len) != payload.size) {
    return invalid;
  }

  const std::uint8_t* blocks = patch.data() + kHeaderSize;
  const auto ctrl_size = static_cast<std::size_t>(ctrl_len);
  const auto diff_size = static_cast<std::size_t>(diff_len);
  BzipReader ctrl(blocks, ctrl_size);
  BzipReader diff(blocks + ctrl_size, diff_size);
  BzipReader extra(blocks + ctrl_size + diff_size, patch.size() - kHeaderSize - ctrl_size - diff_size);

  Bytes out;
  try {
    out.assign(static_cast<std::size_t>(payload.size), 0);
  } catch (const std::bad_alloc&) {
    return invalid;
  }
  const std::uint64_t out_size = out.size();
  std::uint64_t out_pos = 0;
  std::int64_t base_pos = 0;

  for (;;) {
    std::uint8_t triple[24];
    const std::size_t got = ctrl.read(triple, sizeof triple);
    if (ctrl.failed()) return invalid;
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
      std::uint8_t* dst = out.data() + out_pos;
      if (!read_exact(diff, dst, static_cast<std::size_t>(add_len))) return invalid;
      const std::uint8_t* src = base.data() + from;
      for (std::size_t i = 0; i < add_len; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] + src[i]);
      out_pos += add_len;
      base_pos += add;
    }

    // Copy: extra bytes as they are.
    const auto copy_len = static_cast<std::uint64_t>(copy);
    if (copy_len > out_size - out_pos) return invalid;
    if (copy_len > 0) {
      if (!read_exact(extra, out.data() + out_pos, static_cast<std::size_t>(copy_len))) return invalid;
      out_pos += copy_len;
    }

    // Seek within the base; the position may pass the end (nothing is read
    // there unless a later add needs it) but never goes below 0.
    std::int64_t moved = 0;
    if (__builtin_add_overflow(base_pos, seek, &moved) || moved < 0) return invalid;
    base_pos = moved;
  }

  if (out_pos != out_size) return invalid;
  if (digest(out) != payload.sha256) return invalid;
  return out;
}

}  // namespace desktop_updates
