/*
 * Checks desktop_updates::digest against fixed SHA-256 hex vectors, and checks that Sha256Stream
 * fed arbitrary pieces finishes with the same value as the one-shot digest.
 */
#include <gtest/gtest.h>

#include "desktop_updates/digest.hpp"

namespace du = desktop_updates;

namespace {

TEST(Digest, KnownSha256Vectors) {
  EXPECT_EQ(du::digest(std::string_view{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(du::digest(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(du::digest(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, StreamEqualsOneShotWhateverThePieces) {
  std::string data;
  // i * 31 wraps when cast to char, which gives 5000 varied bytes, including zeros.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 31));
  du::Sha256Stream stream;
  // Piece sizes run 1, 3, 7, 15 and onward; substr clips the last piece at the end of the data.
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 2 + 1) {
    stream.update(du::as_bytes(std::string_view(data).substr(at, step)));
  }
  EXPECT_EQ(stream.finish(), du::digest(data));
  // A finished stream starts over.
  EXPECT_EQ(stream.finish(), du::digest(std::string_view{}));
}

}  // namespace
