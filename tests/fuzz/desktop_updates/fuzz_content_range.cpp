#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop_updates/content_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = desktop_updates::parse_content_range(text);
  if (!r) return 0;
  // Whatever passes is a range inside its total, and writes back to the same text.
  if (r->first > r->last || r->last >= r->total) std::abort();
  const std::string again =
      "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" + std::to_string(r->total);
  const auto back = desktop_updates::parse_content_range(again);
  if (!back || back->first != r->first || back->last != r->last || back->total != r->total) std::abort();
  return 0;
}
