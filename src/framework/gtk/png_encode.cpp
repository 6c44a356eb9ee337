/*
 * Turns a premultiplied ARGB32 image into PNG bytes with libpng, appending the encoded output to a
 * vector through a custom write callback. encode_png checks the image, scans it once to choose
 * between RGB and RGBA, and leaves the setjmp-guarded writing to write_png. write_png converts and
 * emits one row at a time through a reused buffer. encode_png_fast tries the fastest deflate level
 * first and encodes again at the default level only when the result is over the caller's size.
 */
#include "framework/gtk/png_encode.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

namespace framework::gtk {

namespace {

// The io pointer is the output vector that write_png registers, so each chunk libpng produces is
// appended to it.
void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Nothing is buffered outside the vector, so there is nothing to flush.
void flush(png_structp) {}

std::uint32_t pixel_at(const Argb32Image& image, int x, int y) {
  std::uint32_t p;
  // memcpy avoids an aligned 32-bit load from a byte pointer and reads in native byte order, so
  // alpha lands in the high byte as Argb32Image describes.
  std::memcpy(&p,
              image.pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.stride) +
                  static_cast<std::size_t>(x) * 4,
              4);
  return p;
}

bool all_opaque(const Argb32Image& image) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if ((pixel_at(image, x, y) >> 24) != 0xFF) return false;
    }
  }
  return true;
}

std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
  // Rounds to the nearest value: channel 64 at alpha 128 gives (16320 + 64) / 128 = 128.
  return static_cast<std::uint8_t>((channel * 255 + alpha / 2) / alpha);
}

// One output row: RGB, or RGBA with straight alpha.
void convert_row(const Argb32Image& image, int y, bool opaque, std::uint8_t* out) {
  for (int x = 0; x < image.width; ++x) {
    const std::uint32_t p = pixel_at(image, x, y);
    const std::uint32_t a = p >> 24;
    std::uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (opaque) {
      *out++ = static_cast<std::uint8_t>(r);
      *out++ = static_cast<std::uint8_t>(g);
      *out++ = static_cast<std::uint8_t>(b);
      continue;
    }
    // Fully transparent pixels carry no colour, and zeroing them keeps unpremultiply from dividing
    // by 0.
    if (a == 0) {
      r = g = b = 0;
    } else if (a != 0xFF) {
      r = unpremultiply(r, a);
      g = unpremultiply(g, a);
      b = unpremultiply(b, a);
    }
    *out++ = static_cast<std::uint8_t>(r);
    *out++ = static_cast<std::uint8_t>(g);
    *out++ = static_cast<std::uint8_t>(b);
    *out++ = static_cast<std::uint8_t>(a);
  }
}

// The libpng part, apart so that nothing with a destructor lives across its longjmp.
bool write_png(png_structp png, png_infop info, const Argb32Image& image, int level, bool opaque,
               std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& row) {
  // libpng longjmps back here on any error, so false is returned and encode_png still frees the
  // structs.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, append, flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  // At the fastest level one cheap filter beats the adaptive choice: the choice costs
  // more time than the bytes it saves.
  if (level <= Z_BEST_SPEED) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    convert_row(image, y, opaque, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png(const Argb32Image& image, int level) {
  if (image.pixels == nullptr || image.width <= 0 || image.height <= 0 || image.stride < image.width * 4) {
    return std::nullopt;
  }
  const bool opaque = all_opaque(image);
  std::vector<std::uint8_t> out;
  // 3 or 4 bytes per pixel for the chosen colour type: width 100 gives 300 or 400.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * (opaque ? 3 : 4));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  const bool ok = info != nullptr && write_png(png, info, image, level, opaque, out, row);
  // Runs whether writing succeeded or longjmped; info is passed only when it was created.
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  if (!ok || out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_png_fast(const Argb32Image& image, std::size_t prefer_at_most) {
  auto fast = encode_png(image, Z_BEST_SPEED);
  if (!fast || fast->size() <= prefer_at_most) return fast;
  auto strong = encode_png(image, Z_DEFAULT_COMPRESSION);
  // The default effort wins only when strictly smaller: fast 5000 and strong 4500 bytes against a
  // limit of 4000 returns the strong one.
  if (strong && strong->size() < fast->size()) return strong;
  return fast;
}

}  // namespace framework::gtk
