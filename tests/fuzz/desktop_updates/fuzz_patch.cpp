// Patch application over a fixed small base. The record takes the size the
// patch's header claims when it is small, so the fuzzer reaches the control loop;
// its digest is that of the seed patch's output, so the seed succeeds in full.
#include <cstdlib>
#include <cstring>

#include "desktop_updates/digest.hpp"
#include "desktop_updates/patch.hpp"

namespace {

const desktop_updates::Bytes& patch_base() {
  static const desktop_updates::Bytes b = [] {
    desktop_updates::Bytes v(1024);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace du = desktop_updates;
  du::ReleasePayload record;
  record.schema_version = 1;
  record.sha256 = "83bd6360b2d92ac06bacffd4c9ea67207fe62282b5c1fb8d590aabead81d75e8";
  record.size = 1032;
  if (size >= 32) {
    std::uint64_t claimed = 0;
    std::memcpy(&claimed, data + 24, 8);  // little-endian host; the sign bit makes it large
    if (claimed >= 1 && claimed <= (1u << 20)) record.size = claimed;
  }
  const auto out = du::apply_patch(patch_base(), du::ByteView(data, size), record);
  if (out.ok() && (out->size() != record.size || du::digest(*out) != record.sha256)) std::abort();
  if (!out.ok() && out.error() != "desktop_update_patch_invalid") std::abort();
  return 0;
}
