#pragma once
// Rebuilds a release artifact from a cached older build and a BSDIFF40 patch,
// in memory, and accepts the result only when it is exactly the artifact that the
// integrity record describes.
#include "desktop_updates/bytes.hpp"
#include "desktop_updates/release_payload.hpp"
#include "framework/result.hpp"

namespace desktop_updates {

// The rebuilt artifact (exactly payload.size bytes with payload.sha256 as digest),
// or "desktop_update_patch_invalid" for any fault of the patch whatsoever.
framework::Result<Bytes> apply_patch(ByteView base, ByteView patch, const ReleasePayload& payload);

}  // namespace desktop_updates
