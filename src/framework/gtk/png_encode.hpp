#pragma once
// PNG encoding of window snapshots, tuned for speed: most of a capture's time went to
// deflate at its default effort.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace framework::gtk {

// Pixels as the rendering library keeps them: 32 bits per pixel in native byte order,
// alpha in the high byte, colour premultiplied by alpha; `stride` bytes per row.
struct Argb32Image {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// Straight-alpha PNG (8 bits per channel; no alpha channel when every pixel is
// opaque) at the given deflate level (0-9). nullopt on failure.
std::optional<std::vector<std::uint8_t>> encode_png(const Argb32Image& image, int level);

// The fastest setting first; only a result above `prefer_at_most` bytes is encoded
// again at the library's default effort, so that a picture that fits at that effort
// is not pushed over a size limit by the speed.
std::optional<std::vector<std::uint8_t>> encode_png_fast(const Argb32Image& image, std::size_t prefer_at_most);

}  // namespace framework::gtk
