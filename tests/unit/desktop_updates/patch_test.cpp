/*
 * Builds bsdiff-format patches by hand and feeds them to du::apply_patch. Each patch is the
 * BSDIFF40 magic, three 8-byte lengths and then three bzip2 blocks: control triples, diff bytes
 * and extra bytes. It also uses one patch made by the external bsdiff tool from a generated base
 * and an edited copy of it. Every case pairs a patch with a release record whose size and SHA-256
 * describe the output the applier is expected to produce. Rejected inputs go through
 * expect_invalid, which requires the single error code desktop_update_patch_invalid.
 */
#include <bzlib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <random>

#include "desktop_updates/digest.hpp"
#include "desktop_updates/patch.hpp"
#include "support.hpp"
#include "sys/file.hpp"

namespace du = desktop_updates;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::string bz(const std::string& data) {
  // The buffer is the input size plus 1% plus 600 bytes, which leaves room for input that does not
  // compress; for 1000 input bytes it is 1610 bytes.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  // len goes in as the buffer's capacity and comes back as the compressed length, and the resize
  // below keeps only that many bytes.
  auto len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

// 64-bit sign-and-magnitude, little-endian.
std::string offt(std::int64_t v) {
  // INT64_MIN has no positive 64-bit counterpart, so it is written as magnitude 0 with the sign
  // bit set. For example, offt(-1) gives the bytes 01 00 00 00 00 00 00 81.
  std::uint64_t m = v < 0 ? (v == INT64_MIN ? 0 : static_cast<std::uint64_t>(-v)) : static_cast<std::uint64_t>(v);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((m >> (8 * i)) & 0xFF);
  // The sign is the top bit of the last, most significant byte.
  if (v < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

// One control entry, as the cases trace it: add reads base bytes at the current position and adds
// the diff bytes to them; copy takes bytes from the extra stream; seek then moves the base
// position. With base 0123456789, {4,2,-4} followed by {3,0,0} and extra xy gives 0123, then xy,
// then a seek back to 0, then 012.
struct Triple {
  std::int64_t add, copy, seek;
};

// Each triple becomes 24 bytes, in add, copy, seek order. An empty list gives an empty control
// stream.
std::string control(const std::vector<Triple>& triples) {
  std::string out;
  for (const auto& t : triples) out += offt(t.add) + offt(t.copy) + offt(t.seek);
  return out;
}

// The header is 32 bytes: magic at 0, compressed control length at 8, compressed diff length at 16
// and new length at 24. No length is stored for the extra block, which is whatever follows the
// diff block. Because the blocks are taken as given, callers can pass raw or broken blocks.
std::string patch_from_blocks(const std::string& ctrl_bz, const std::string& diff_bz, const std::string& extra_bz,
                              std::int64_t new_len) {
  return "BSDIFF40" + offt(static_cast<std::int64_t>(ctrl_bz.size())) +
         offt(static_cast<std::int64_t>(diff_bz.size())) + offt(new_len) + ctrl_bz + diff_bz + extra_bz;
}

std::string make_patch(const std::vector<Triple>& triples, const std::string& diff, const std::string& extra,
                       std::int64_t new_len) {
  return patch_from_blocks(bz(control(triples)), bz(diff), bz(extra), new_len);
}

// The record carries only schema 1, the artifact's size and its SHA-256, which are the fields the
// applier's output is checked against.
du::ReleasePayload record_for(std::string_view artifact) {
  du::ReleasePayload r;
  r.schema_version = 1;
  r.size = artifact.size();
  r.sha256 = du::digest(artifact).value();
  return r;
}

// Exact-size heap copies, so the sanitizers see any read past either end.
base::Result<du::Bytes> apply(std::string_view base, std::string_view patch, const du::ReleasePayload& r) {
  const du::Bytes b(base.begin(), base.end());
  const du::Bytes p(patch.begin(), patch.end());
  return du::apply_patch(b, p, r);
}

void expect_invalid(std::string_view base, std::string_view patch, const du::ReleasePayload& r,
                    const std::string& why) {
  const auto out = apply(base, patch, r);
  ASSERT_FALSE(out.ok()) << why;
  EXPECT_EQ(out.error(), "desktop_update_patch_invalid") << why;
}

// A given seed always yields the same bytes, so the suite's base and patch are the same on every
// run. Each byte is the low 8 bits of one mt19937 output.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A real pair: an older build and a newer one with edits, insertions and deletions,
// and the patch the bsdiff tool makes between them.
class RealPatch : public ::testing::Test {
 protected:
  // Runs once for the suite. The base is 300,000 random bytes. Starting at offset 1000, every
  // 9973rd byte is bumped; then 4096 bytes are inserted at 50,000, 3000 bytes are erased at
  // 150,000 and 777 bytes are appended, giving 301,873 bytes. The erase offset refers to the
  // buffer after the insert.
  static void SetUpTestSuite() {
    base_ = random_bytes(300'000, 1);
    next_ = base_;
    for (std::size_t i = 1000; i < next_.size(); i += 9973) next_[i] = static_cast<char>(next_[i] + 1);
    next_.insert(50'000, random_bytes(4096, 2));
    next_.erase(150'000, 3000);
    next_ += random_bytes(777, 3);
    TempDir dir;
    write_file(dir / "old", base_);
    write_file(dir / "new", next_);
    // Each path is wrapped in single quotes for the shell command line.
    test_support::run(std::string(ORVEL_BSDIFF_PATH) + " '" + (dir / "old").string() + "' '" + (dir / "new").string() +
                      "' '" + (dir / "patch").string() + "'");
    patch_ = read_file(dir / "patch");
  }
  // Set once in SetUpTestSuite and only read by the tests after that.
  static inline std::string base_, next_, patch_;
};

TEST_F(RealPatch, RebuildsTheNewBuild) {
  const auto out = apply(base_, patch_, record_for(next_));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(du::as_text(*out), next_);
}

// The first pass reads both inputs from descriptors and collects the output through a callback.
// The base file is then truncated while base_in still holds the size measured earlier. The second
// pass must therefore notice the short read itself, because the stored length no longer matches
// the file.
TEST_F(RealPatch, FromFilesTheBuildComesOutInOrderAndAShrunkenBaseFails) {
  TempDir dir;
  write_file(dir / "old", base_);
  write_file(dir / "patch", patch_);
  auto base = sys::open_regular(dir / "old");
  auto patch = sys::open_regular(dir / "patch");
  ASSERT_TRUE(base.ok() && patch.ok());
  const du::FilePatchInput base_in(base->get(), base_.size());
  const du::FilePatchInput patch_in(patch->get(), patch_.size());
  std::string out;
  const auto collect = [&](du::ByteView piece) { out.append(du::as_text(piece)); };
  const auto r = du::apply_patch(base_in, patch_in, record_for(next_), collect);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(out, next_);

  // The base loses its last byte after it was measured and checked.
  ASSERT_EQ(::truncate((dir / "old").c_str(), static_cast<off_t>(base_.size() - 1)), 0);
  const auto cut = du::apply_patch(base_in, patch_in, record_for(next_), collect);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "desktop_update_patch_invalid");
}

// with_len overwrites one 8-byte header field: offset 8 is the control length, 16 the diff length
// and 24 the new length.
TEST_F(RealPatch, HeaderFaults) {
  const auto record = record_for(next_);
  // 31 bytes is one short of the 32-byte header; 32 bytes is a header followed by no blocks.
  expect_invalid(base_, patch_.substr(0, 31), record, "31 bytes");
  expect_invalid(base_, patch_.substr(0, 32), record, "header only");
  expect_invalid(base_, "", record, "empty");
  expect_invalid(base_, "BSDIFF41" + patch_.substr(8), record, "other magic");
  expect_invalid(base_, "bsdiff40" + patch_.substr(8), record, "magic in lower case");
  const auto with_len = [&](std::size_t at, std::int64_t v) {
    return patch_.substr(0, at) + offt(v) + patch_.substr(at + 8);
  };
  const auto n = static_cast<std::int64_t>(next_.size());
  // The new length must equal the record's size exactly, which here is 301,873.
  expect_invalid(base_, with_len(24, n + 1), record, "new length + 1");
  expect_invalid(base_, with_len(24, n - 1), record, "new length - 1");
  expect_invalid(base_, with_len(24, -n), record, "new length negative");
  expect_invalid(base_, with_len(24, INT64_MAX), record, "huge new length");
  // A control length equal to the whole patch's size cannot fit, because the 32 header bytes come
  // before the control block.
  expect_invalid(base_, with_len(8, static_cast<std::int64_t>(patch_.size())), record, "control block past the end");
  expect_invalid(base_, with_len(8, -1), record, "negative control length");
  expect_invalid(base_, with_len(16, static_cast<std::int64_t>(patch_.size())), record, "diff block past the end");
  // INT64_MAX as the diff length makes header plus control plus diff overflow a signed 64-bit sum.
  expect_invalid(base_, with_len(16, INT64_MAX), record, "diff block length overflow");
  expect_invalid(base_, with_len(16, -1), record, "negative diff length");
}

TEST_F(RealPatch, DamagedStreamsOrBase) {
  const auto record = record_for(next_);
  std::string base = base_;
  // Only the output changes; the patch itself still decodes, so the record's digest is what
  // rejects it.
  base[200'000] = static_cast<char>(base[200'000] ^ 0x40);
  expect_invalid(base, patch_, record, "base differs in one byte");
  expect_invalid(base_.substr(0, base_.size() - 1), patch_, record, "base one byte short");
  // The record is for an artifact of the same length with different bytes: the first byte dropped
  // and an x appended.
  expect_invalid(base_, patch_, record_for(next_.substr(1) + "x"), "record of another artifact");
  expect_invalid(base_, patch_.substr(0, patch_.size() - 20), record, "extra block truncated");
  // Flips one bit 8 bytes into the control block, once in the middle of the patch and once 30
  // bytes from its end.
  for (const std::size_t at : {std::size_t{40}, patch_.size() / 2, patch_.size() - 30}) {
    std::string damaged = patch_;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    expect_invalid(base_, damaged, record, "flipped byte at " + std::to_string(at));
  }
}

// Every patch runs against the 10-byte base 0123456789. The diff stream is all zeros, so each add
// copies base bytes unchanged. Reads must stay inside the base, while a seek may leave it as long
// as nothing is read out there. For example, {1,0,100},{0,0,-95},{2,0,0} reads 0, moves to 101,
// moves back to 6 and reads 67.
TEST(ApplyPatch, ControlBounds) {
  using namespace std::string_literals;
  const std::string base = "0123456789";
  const std::string zeros(16, '\0');
  struct Case {
    const char* name;
    std::vector<Triple> ctrl;
    std::string diff, extra;
    // The record's artifact. For a rejected patch it is what a lenient applier
    // would make of it (bytes outside the base or the streams read as zeros,
    // positions wrapping), so only the bound itself can reject it.
    std::string want;
    bool accepted;
  };
  const Case cases[] = {
      {"whole base", {{10, 0, 0}}, zeros, "", base, true},
      {"add, copy, seek back, add", {{4, 2, -4}, {3, 0, 0}}, zeros, "xy", "0123xy012", true},
      {"seek past the end without reading there", {{2, 1, 100}, {0, 1, 0}}, zeros, "ab", "01ab", true},
      {"seek past the end, then back", {{1, 0, 100}, {0, 0, -95}, {2, 0, 0}}, zeros, "", "067", true},
      {"add reaches one byte past the base", {{11, 0, 0}}, zeros, "", "0123456789\0"s, false},
      {"add reaches one byte past the base after a seek", {{0, 0, 5}, {6, 0, 0}}, zeros, "", "56789\0"s, false},
      {"add after a seek to the base's end", {{0, 0, 10}, {1, 0, 0}}, zeros, "", "\0"s, false},
      {"seek below 0", {{2, 0, -3}, {1, 0, 0}}, zeros, "", "01\0"s, false},
      {"seek beyond the 64-bit range", {{1, 0, INT64_MAX}, {0, 1, 0}}, zeros, "a", "0a", false},
      {"negative add length", {{-1, 2, 0}}, zeros, "ab", "ab", false},
      {"negative copy length", {{1, -1, 0}}, zeros, "ab", "0", false},
      {"diff stream ends early", {{5, 0, 0}}, "\0\0\0\0"s, "", "01234", false},
      {"extra stream ends early", {{0, 3, 0}}, "", "ab", "ab\0"s, false},
  };
  for (const auto& c : cases) {
    // The header's new length comes from want, so the length check and the digest check both agree
    // with a lenient result, and only the bound can reject.
    const auto patch = make_patch(c.ctrl, c.diff, c.extra, static_cast<std::int64_t>(c.want.size()));
    const auto out = apply(base, patch, record_for(c.want));
    if (!c.accepted) {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error(), "desktop_update_patch_invalid") << c.name;
    } else {
      ASSERT_TRUE(out.ok()) << c.name;
      EXPECT_EQ(du::as_text(*out), c.want) << c.name;
    }
  }
}

// Each diff byte is added to its base byte and wraps: 0x01+0x01 is 0x02, 0xff+0x01 is 0x00 and
// 0x80+0x80 is 0x00.
TEST(ApplyPatch, DiffBytesAddToTheBaseModulo256) {
  const std::string base = "\x01\xff\x80";
  const std::string diff = "\x01\x01\x80";
  // The expected text is built with an explicit length of 3 because it contains NUL bytes.
  const auto out = apply(base, make_patch({{3, 0, 0}}, diff, "", 3), record_for(std::string("\x02\x00\x00", 3)));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(du::as_text(*out), std::string("\x02\x00\x00", 3));
}

TEST(ApplyPatch, OutputMustBeExactlyTheRecordedSize) {
  using namespace std::string_literals;
  const std::string base = "abcdef";
  const std::string zeros(6, '\0');
  // The records name what the zero-filled output buffer would hold, so only the
  // length rule can reject a short result.
  expect_invalid(base, make_patch({{5, 0, 0}}, zeros, "", 6), record_for("abcde\0"s), "one byte short");
  expect_invalid(base, make_patch({}, "", "", 6), record_for(std::string(6, '\0')), "empty control stream");
  // Add 6 fills the six-byte output, and the copy of 1 would then write a seventh byte.
  expect_invalid(base, make_patch({{6, 1, 0}}, zeros, "x", 6), record_for(base), "one byte more by copy");
  // Add 1 and copy 5 already make six bytes, so the final add 1 would write the seventh.
  expect_invalid(base, make_patch({{1, 5, 0}, {1, 0, 0}}, zeros, "bcdef", 6), record_for(base), "one byte more by add");
  // Even when the header, the streams and the record all agree, a zero-length output is refused.
  expect_invalid("", make_patch({}, "", "", 0), record_for(""), "empty record");
}

TEST(ApplyPatch, ControlStreamEndingInsideATriple) {
  // Read as a whole triple, the cut one would finish the output exactly.
  const std::string base = "abcdef";
  const std::string diff(6, '\0');
  const std::string first = control({{5, 0, 0}});
  const std::string last = control({{1, 0, 0}});
  // The cuts keep 1 byte of the last triple (inside its add field), 8 bytes (the add field only)
  // and 23 bytes (one byte short of a whole triple).
  for (const std::size_t cut : {std::size_t{1}, std::size_t{8}, std::size_t{23}}) {
    const auto patch = patch_from_blocks(bz(first + last.substr(0, cut)), bz(diff), bz(""), 6);
    expect_invalid(base, patch, record_for(base), "cut at " + std::to_string(cut));
  }
  // The same triples in full apply cleanly, so the rejections above come only from the cut.
  const auto ok = apply(base, patch_from_blocks(bz(first + last), bz(diff), bz(""), 6), record_for(base));
  EXPECT_TRUE(ok.ok());
}

TEST(ApplyPatch, BrokenBzipBlocks) {
  const std::string base = "abcdef";
  const std::string zeros(6, '\0');
  const auto rec = record_for(base);
  const std::string ctrl = bz(control({{6, 0, 0}}));
  expect_invalid(base, patch_from_blocks("", bz(zeros), bz(""), 6), rec, "empty control block");
  expect_invalid(base, patch_from_blocks(ctrl.substr(0, ctrl.size() - 4), bz(zeros), bz(""), 6), rec,
                 "control block truncated");
  // This block starts like a bzip2 stream but is not a valid one.
  expect_invalid(base, patch_from_blocks(ctrl, "BZh9garbage", bz(""), 6), rec, "garbage diff block");
  expect_invalid(base, patch_from_blocks(ctrl, "not bzip2", bz(""), 6), rec, "not bzip2");
  // The control needs one byte from the extra stream, but the extra block is zero bytes long, not
  // even an empty bzip2 stream.
  expect_invalid(base, patch_from_blocks(bz(control({{6, 1, 0}})), bz(zeros), "", 7), record_for("abcdefg"),
                 "missing extra block when it is needed");
}

}  // namespace
