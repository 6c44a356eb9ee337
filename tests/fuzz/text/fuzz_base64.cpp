// Strict base64: whatever decodes must encode back to the very same text, and
// every encoding must decode back to its bytes.
#include <cstdlib>

#include "text/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = text::base64_decode(text)) {
    if (text::base64_encode(*decoded) != text) std::abort();
  }
  const auto encoded = text::base64_encode(base::ByteView(data, size));
  const auto back = text::base64_decode(encoded);
  if (!back || *back != base::Bytes(data, data + size)) std::abort();
  return 0;
}
