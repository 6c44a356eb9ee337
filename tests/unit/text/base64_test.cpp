#include <gtest/gtest.h>

#include <random>

#include "text/base64.hpp"

namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(text::base64_encode(plain), encoded);
    const auto decoded = text::base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(base::as_text(*decoded), plain);
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    base::Bytes data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto text = text::base64_encode(data);
    const auto back = text::base64_decode(text);
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, data);
  }
  // The last two letters of the alphabet.
  EXPECT_EQ(text::base64_encode(base::Bytes{0xFB, 0xEF, 0xBE}), "++++");
  EXPECT_EQ(text::base64_encode(base::Bytes{0xFF, 0xFF, 0xFF}), "////");
}

TEST(Base64, RejectsAnythingButCanonicalStandardText) {
  const std::string_view rejected[] = {
      "Zg",                          // padding missing
      "Zg=",                         // padding short
      "Zm8",                         // padding missing
      "Zg===",                       // too much padding
      "Zh==",                        // trailing bits not zero
      "Zm9=",                        // trailing bits not zero
      "Z===",                        // a lone character cannot encode a byte
      "====",                        // padding only
      "Zg==Zg==",                    // padding inside
      "Zm=v",                        // padding inside
      "Zm9v\n",                      // line break
      "Zm9\nv",                      // line break inside
      "Zm9v ",                       // blank
      " Zm9v",                       // blank
      "Zm9-",                        // URL-safe letter
      "Zm9_",                        // URL-safe letter
      "Zm9.",                        // not an alphabet letter
      "Zm9v\r\n",                    // line ending
      std::string_view("Zm\0v", 4),  // NUL
      "Zm9\xC3\xA9",                 // non-ASCII
  };
  for (const auto text : rejected) EXPECT_FALSE(text::base64_decode(text)) << text;
}

}  // namespace
