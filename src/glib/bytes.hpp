#pragma once
// GBytes over a buffer we already have, without a copy: the GBytes owns the vector.
#include <cstdint>
#include <memory>
#include <vector>

#include <glib.h>

#include "glib/ref_ptr.hpp"

namespace glib {

[[nodiscard]] inline RefPtr<GBytes> bytes_of(std::vector<std::uint8_t>&& data) {
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(data));
  const void* start = owned->data();
  gsize size = owned->size();
  return adopt(g_bytes_new_with_free_func(
      start, size,
      [](gpointer p) { std::unique_ptr<std::vector<std::uint8_t>>(static_cast<std::vector<std::uint8_t>*>(p)); },
      owned.release()));
}

}  // namespace glib
