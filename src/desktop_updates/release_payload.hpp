#pragma once
// The signed integrity record that a release manifest may carry for this platform:
// the exact size and SHA-256 of the full artifact and up to two incremental patches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "desktop_updates/environment.hpp"
#include "framework/json.hpp"

namespace desktop_updates {

using base::as_bytes;
using base::as_text;
using base::Bytes;
using base::ByteView;

struct Patch {
  std::string base_sha256;   // the cached build the patch applies to
  std::string base_version;  // carried, not interpreted
  std::string base_release;  // carried, not interpreted
  std::string sha256;        // of the patch file itself
  std::uint64_t size = 0;    // of the patch file itself
  std::string file;          // base_sha256 + ".bsdiff"
};

struct ReleasePayload {
  std::uint8_t schema_version = 0;
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<Patch> patches;  // manifest order
};

// Longest payload text taken from a manifest; tested before decoding.
inline constexpr std::size_t kMaxPayloadText = 32'768;
inline constexpr std::size_t kMaxPatches = 2;

// Reads the JSON text of a record: every member present exactly once, no other
// member, integers without fraction, exponent or sign and within their range,
// only white space after the value. Says nothing of the values' meaning.
std::optional<ReleasePayload> read_release_payload(ByteView json_text);

// The value rules: schema 1, the expected version, digests, sizes, patch names.
bool valid_release_payload(const ReleasePayload& payload, std::string_view expected_version);

// The record of the running platform in `raw_manifest`: no record when the manifest
// has no "integrity" member there; the validated record when it is sound; otherwise
// "desktop_update_signature_invalid". The payload is verified before it is read.
base::Result<std::optional<ReleasePayload>> release_payload(const Environment& env, const framework::Json& raw_manifest,
                                                            std::string_view version);

// Whether `bytes` is the artifact the record describes; anything passes without one.
bool matches_payload(const std::optional<ReleasePayload>& payload, ByteView bytes);

}  // namespace desktop_updates
