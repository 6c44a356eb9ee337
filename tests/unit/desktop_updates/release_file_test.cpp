// Passes over a release file in chunks: the digest and the signature check of a file read
// piece by piece agree with those of the same bytes whole, at every length around a chunk
// boundary, and a file whose length changed after it was measured is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "desktop_updates/digest.hpp"
#include "desktop_updates/minisign.hpp"
#include "desktop_updates/release_file.hpp"
#include "support.hpp"
#include "sys/file.hpp"

namespace du = desktop_updates;
using test_support::TempDir;

namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

sys::unique_fd open_file(const std::filesystem::path& p) {
  auto fd = sys::open_regular(p);
  EXPECT_TRUE(fd.ok()) << p;
  return fd ? std::move(*fd) : sys::unique_fd();
}

// The signature check as the engine runs it over a file: fed by the chunked reader.
bool file_passes(const test_support::KeyPair& key, int fd, std::uint64_t length, const std::string& signature) {
  du::SignatureCheck check(key.pubkey_config_text(), signature);
  if (!du::read_exactly(fd, length, [&](du::ByteView piece) { check.update(piece); })) return false;
  return check.finish().ok();
}

class ReleaseFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new test_support::KeyPair(); }
  static void TearDownTestSuite() { delete key_; }
  static inline test_support::KeyPair* key_ = nullptr;
  TempDir dir_;
};

TEST_F(ReleaseFile, ChunkedDigestAndSignatureAgreeWithTheWholeBytes) {
  constexpr std::size_t kChunk = du::kFileChunk;
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 7}) {
    const std::string data = pattern(length);
    const auto path = dir_ / "release";
    test_support::write_file(path, data);
    const auto fd = open_file(path);

    EXPECT_EQ(du::file_digest(fd.get(), length), du::digest(data)) << length;
    std::string seen;
    ASSERT_TRUE(du::read_exactly(fd.get(), length, [&](du::ByteView piece) {
      EXPECT_LE(piece.size(), kChunk);
      seen.append(du::as_text(piece));
    })) << length;
    EXPECT_EQ(seen, data) << length;

    for (const bool legacy : {false, true}) {
      const std::string good = key_->sign(data, legacy);
      EXPECT_TRUE(du::verify(key_->pubkey_config_text(), du::as_bytes(data), good).ok()) << length;
      EXPECT_TRUE(file_passes(*key_, fd.get(), length, good)) << length << " legacy " << legacy;
      // A signature of other bytes fails the same way whole and in chunks.
      const std::string other = key_->sign(data + "x", legacy);
      EXPECT_FALSE(du::verify(key_->pubkey_config_text(), du::as_bytes(data), other).ok()) << length;
      EXPECT_FALSE(file_passes(*key_, fd.get(), length, other)) << length << " legacy " << legacy;
    }
  }
}

TEST_F(ReleaseFile, AFileThatShrankOrGrewAfterItWasMeasuredIsRefused) {
  const std::string data = pattern(du::kFileChunk + 100);
  const std::string prehashed = key_->sign(data);
  const std::string legacy = key_->sign(data, true);
  struct Case {
    const char* name;
    std::size_t length;  // what the file holds when it is read
  };
  const Case cases[] = {
      {"one byte short", data.size() - 1},
      {"cut at the chunk boundary", du::kFileChunk},
      {"one byte more", data.size() + 1},
      {"a chunk more", data.size() + du::kFileChunk},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / "release";
    test_support::write_file(path, data);
    const auto fd = open_file(path);
    const std::uint64_t measured = data.size();
    // Between the measuring and the pass the file changes under the open descriptor.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(std::min(c.length, data.size()))), 0);
    if (c.length > data.size()) {
      auto appender = sys::open(path, O_WRONLY | O_APPEND);
      ASSERT_TRUE(appender.ok());
      ASSERT_TRUE(sys::write_all(appender->get(), pattern(c.length).substr(data.size())).ok());
    }
    EXPECT_EQ(du::file_digest(fd.get(), measured), std::nullopt) << c.name;
    EXPECT_FALSE(file_passes(*key_, fd.get(), measured, prehashed)) << c.name;
    EXPECT_FALSE(file_passes(*key_, fd.get(), measured, legacy)) << c.name;
  }
}

}  // namespace
