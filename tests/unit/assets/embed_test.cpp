// The embedding tool's pieces and the decoder that reads what they make.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "embed.hpp"
#include "framework/assets.hpp"
#include "support.hpp"

namespace {

using namespace std::string_literals;

// Deterministic noise from xorshift32 steps with a fixed seed, so a given size gives the same
// bytes in every run and the tests can compare the encoder's output with them.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> v(size);
  std::uint32_t x = 2463534242U;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& in, int quality) {
  // BrotliEncoderCompress takes the buffer size in `size` and writes back the length it used; the
  // resize trims the rest. The 22 is its window-size (lgwin) argument.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(CspHash, IsSha256InStandardBase64) {
  EXPECT_EQ(embed::csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(embed::csp_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(embed::csp_hash("abc").size(), 53U);
}

TEST(UncompressedStream, DecodesToTheBytesWithMinimalHeaders) {
  // Overhead: three header bytes per meta-block up to 64 KiB (four above), one byte for
  // the empty last meta-block.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 1},
      {1, 4},
      {3000, 4},
      {std::size_t{1} << 16, 4},
      {(std::size_t{1} << 16) + 1, 5},
      {std::size_t{1} << 20, 5},
      {(std::size_t{1} << 20) + 1, 5},
      {std::size_t{1} << 24, 5},
      {(std::size_t{1} << 24) + 1, 8},  // a second meta-block for the last byte
  };
  // Example: 2^24 + 1 bytes take a first meta-block of 2^24 bytes with four header bytes and a
  // second of one byte with three, plus the one-byte empty last meta-block, which gives an
  // overhead of eight.
  for (const auto& [size, overhead] : cases) {
    const auto bytes = pattern(size);
    const auto stream = embed::uncompressed_stream(bytes);
    EXPECT_EQ(stream.size(), size + overhead) << size;
    auto back = framework::brotli_decode(stream);
    ASSERT_TRUE(back.has_value()) << size;
    EXPECT_TRUE(*back == bytes) << size;
  }
}

TEST(StoredStream, CompressesWhenItShrinksAndStoresOtherwise) {
  std::string text;
  // The text repeats only seven distinct lines, so a real compression shrinks it well below a
  // quarter of its size. The noise cannot shrink, so stored_stream is expected to fall back to the
  // uncompressed form byte for byte.
  for (int i = 0; i < 200; ++i) text += "export const value" + std::to_string(i % 7) + " = 1;\n";
  std::vector<std::uint8_t> compressible(text.begin(), text.end());
  const auto noise = pattern(3000);

  auto small = embed::stored_stream(compressible);
  EXPECT_LT(small.size(), compressible.size() / 4);
  EXPECT_EQ(framework::brotli_decode(small), compressible);

  auto stored = embed::stored_stream(noise);
  EXPECT_EQ(stored, embed::uncompressed_stream(noise));
  EXPECT_EQ(framework::brotli_decode(stored), noise);

  // Even empty input must give a stream that decodes, to no bytes.
  auto empty = embed::stored_stream({});
  EXPECT_EQ(framework::brotli_decode(empty), std::vector<std::uint8_t>{});
}

TEST(BrotliDecode, RefusesAnythingButOneCompleteStream) {
  const auto bytes = pattern(5000);
  const auto good = compress(std::vector<std::uint8_t>(100000, 'a'), 9);
  ASSERT_TRUE(framework::brotli_decode(good).has_value());

  // `cut` loses the final byte of a valid stream, and `trailing` adds one zero byte after its end.
  // Each must be refused, not partly decoded.
  const std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
  auto trailing = good;
  trailing.push_back(0x00);
  const std::vector<std::uint8_t> cases[] = {
      {},                                                            // no stream at all
      cut,                                                           // truncated
      trailing,                                                      // bytes after the end
      std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 64),  // noise
      {0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(framework::brotli_decode(cases[i]).has_value()) << "case " << i;
  }
}

TEST(BrotliDecode, StopsAtTheOutputLimit) {
  // 64 MiB of zeros compress to a few hundred bytes; the decoder must not produce them
  // when the caller allows less.
  const std::size_t size = std::size_t{64} << 20;
  const auto bomb = compress(std::vector<std::uint8_t>(size, 0), 1);
  ASSERT_LT(bomb.size(), 100000U);
  // Both a far smaller limit and a limit one byte short fail outright rather than returning a
  // truncated prefix; only a limit of the full size gives all 64 MiB.
  EXPECT_FALSE(framework::brotli_decode(bomb, std::size_t{1} << 20).has_value());
  EXPECT_FALSE(framework::brotli_decode(bomb, size - 1).has_value());
  auto whole = framework::brotli_decode(bomb, size);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), size);
}

TEST(InlineScripts, FindsTheTextOfScriptsWithoutSrc) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  // Tag and attribute names match in any case. Only a real src attribute excludes a script, not
  // data-src or a quoted ">". Comments, style and title contents are not scanned. Text runs to the
  // first real end tag. CR and CRLF become LF and NUL becomes U+FFFD. An unclosed script runs to
  // the end of the input, and a bare "<script" gives nothing.
  const Case cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=module>b()</Script >", {"b()"}},
      {"<script src=x.js></script><script>c()</script>", {"c()"}},
      {"<script data-src=x>d()</script>", {"d()"}},
      {"<script type=\"module\" SRC='/x.js'>ignored()</script>", {}},
      {"<script data-x=\"a > b\" src=\"/x.js\">ignored()</script>", {}},
      {"<script data-x='>'>e()</script>", {"e()"}},
      {"<!-- <script>ignored()</script> --><script>f()</script>", {"f()"}},
      {"<style>/* <script>ignored()</script> */</style>", {}},
      {"<title><script>ignored()</script></title>", {}},
      {"<scripts>not a script</scripts>", {}},
      {"<script>if (a </b) x = '</scripty>';</script>", {"if (a </b) x = '</scripty>';"}},
      {"<script>\r\nline1\r\nline2\rline3\n</script>", {"\nline1\nline2\nline3\n"}},
      {"<script>a\0b</script>"s, {"a\uFFFDb"}},
      {"<script></script>", {""}},
      {"<script>unterminated()", {"unterminated()"}},
      {"<script", {}},
      {"<p>text</p>", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embed::inline_scripts(c.html), c.scripts) << c.html;
  }
}

}  // namespace
