/*
 * Checks encode_png and encode_png_fast against cairo as an independent decoder. picture builds
 * premultiplied ARGB32 images whose rows are padded past their pixels. expect_same_pixels decodes
 * the PNG bytes through cairo's stream reader and compares pixel by pixel: alpha must match
 * exactly, colour within a tolerance. The tests cover opaque and translucent round trips, the
 * colour type in the header, when encode_png_fast spends more effort, and the refusal of image
 * descriptions that describe no picture.
 */
#include <cairo.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "framework/gtk/png_encode.hpp"

using framework::gtk::Argb32Image;

namespace {

// Each pixel is a native-endian 32-bit word with alpha in the top byte; stride is in bytes and may
// exceed width * 4.
struct Picture {
  int width, height, stride;
  std::vector<std::uint8_t> bytes;
  Argb32Image view() const { return {bytes.data(), width, height, stride}; }
  std::uint32_t at(int x, int y) const {
    std::uint32_t p;
    std::memcpy(&p, bytes.data() + y * stride + x * 4, 4);
    return p;
  }
  void set(int x, int y, std::uint32_t p) { std::memcpy(bytes.data() + y * stride + x * 4, &p, 4); }
};

// Premultiplied pixels of a page-like picture; rows padded past their pixels.
Picture picture(int width, int height, bool translucent) {
  // The 12 padding bytes per row hold 0xEE and are no pixel, so the encoder must step from row to
  // row by stride.
  Picture p{width, height, width * 4 + 12, {}};
  p.bytes.assign(static_cast<std::size_t>(p.stride) * height, 0xEE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t a = translucent ? static_cast<std::uint32_t>((x * 7 + y * 3) % 256) : 255;
      // Premultiplied with rounding: a channel value of 200 at alpha 128 gives (200 * 128 + 127) /
      // 255 = 100.
      auto channel = [&](int k) { return ((static_cast<std::uint32_t>(x * k + y * (k + 1)) % 256) * a + 127) / 255; };
      p.set(x, y, a << 24 | channel(3) << 16 | channel(5) << 8 | channel(11));
    }
  }
  return p;
}

// The closure is the PNG buffer and the offset read so far; a request past the end is a read
// error.
cairo_status_t read_from(void* closure, unsigned char* data, unsigned int length) {
  auto* in = static_cast<std::pair<const std::vector<std::uint8_t>*, std::size_t>*>(closure);
  if (in->second + length > in->first->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, in->first->data() + in->second, length);
  in->second += length;
  return CAIRO_STATUS_SUCCESS;
}

// Decoded by another library, back in the premultiplied form.
void expect_same_pixels(const std::vector<std::uint8_t>& png, const Picture& original, int tolerance) {
  std::pair<const std::vector<std::uint8_t>*, std::size_t> in{&png, 0};
  cairo_surface_t* decoded = cairo_image_surface_create_from_png_stream(read_from, &in);
  ASSERT_EQ(cairo_surface_status(decoded), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(decoded), original.width);
  ASSERT_EQ(cairo_image_surface_get_height(decoded), original.height);
  // The decoded picture keeps cairo's own stride, which need not equal the original's.
  const Picture got{original.width, original.height, cairo_image_surface_get_stride(decoded),
                    std::vector<std::uint8_t>(cairo_image_surface_get_data(decoded),
                                              cairo_image_surface_get_data(decoded) +
                                                  cairo_image_surface_get_stride(decoded) * original.height)};
  int worst = 0;
  for (int y = 0; y < original.height; ++y) {
    for (int x = 0; x < original.width; ++x) {
      const std::uint32_t a = original.at(x, y), b = got.at(x, y);
      ASSERT_EQ(a >> 24, b >> 24) << x << "," << y;
      for (int shift : {0, 8, 16}) {
        worst =
            std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
      }
    }
  }
  // Straight alpha in the file: a translucent channel may come back one step off.
  EXPECT_LE(worst, tolerance);
  cairo_surface_destroy(decoded);
}

}  // namespace

TEST(PngEncode, RoundTripsOpaqueAndTranslucentPictures) {
  for (bool translucent : {false, true}) {
    const Picture p = picture(97, 61, translucent);
    for (int level : {Z_BEST_SPEED, Z_DEFAULT_COMPRESSION}) {
      SCOPED_TRACE(testing::Message() << "translucent " << translucent << " level " << level);
      const auto png = framework::gtk::encode_png(p.view(), level);
      ASSERT_TRUE(png);
      // Colour type in the header: RGB for an opaque picture, RGBA otherwise.
      ASSERT_GT(png->size(), 26u);
      // Byte 25 is the IHDR colour type: 8 signature bytes, 4 of length, 4 of chunk type, 4 of
      // width, 4 of height and 1 of bit depth come before it. 6 means RGBA and 2 means RGB.
      EXPECT_EQ((*png)[25], translucent ? 6 : 2);
      expect_same_pixels(*png, p, translucent ? 1 : 0);
    }
  }
}

TEST(PngEncode, SpendsEffortOnlyAboveThePreferredSize) {
  const Picture p = picture(300, 200, false);
  const auto fast = framework::gtk::encode_png(p.view(), Z_BEST_SPEED);
  const auto strong = framework::gtk::encode_png(p.view(), Z_DEFAULT_COMPRESSION);
  ASSERT_TRUE(fast && strong);
  // When the fast encoding fits the preferred size it is the result; one byte over, the expected
  // result is whichever of the fast and default encodings is smaller, still lossless.
  EXPECT_EQ(framework::gtk::encode_png_fast(p.view(), fast->size()), fast);
  const auto over = framework::gtk::encode_png_fast(p.view(), fast->size() - 1);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->size(), std::min(fast->size(), strong->size()));
  expect_same_pixels(*over, p, 0);
}

TEST(PngEncode, RefusesWhatIsNoPicture) {
  const Picture p = picture(4, 4, false);
  // A null buffer, a zero width, and a stride of 15 below the 16 bytes four pixels need are all
  // refused.
  EXPECT_FALSE(framework::gtk::encode_png({nullptr, 4, 4, 16}, 1));
  EXPECT_FALSE(framework::gtk::encode_png({p.bytes.data(), 0, 4, 16}, 1));
  EXPECT_FALSE(framework::gtk::encode_png({p.bytes.data(), 4, 4, 15}, 1));
}
