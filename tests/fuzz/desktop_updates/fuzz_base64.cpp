// Strict base64: whatever decodes must encode back to the very same text, and
// every encoding must decode back to its bytes.
#include <cstdlib>

#include "desktop_updates/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace du = desktop_updates;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = du::base64_decode(text)) {
    if (du::base64_encode(*decoded) != text) std::abort();
  }
  const auto encoded = du::base64_encode(du::ByteView(data, size));
  const auto back = du::base64_decode(encoded);
  if (!back || *back != du::Bytes(data, data + size)) std::abort();
  return 0;
}
