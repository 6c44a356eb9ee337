// The manifest path of the integrity record: lookup, base64, minisign parsing and
// verification, then the record reader, with a fixed test key. The seed manifest
// carries a record signed by that key.
#include <cstdlib>

#include "desktop_updates/release_payload.hpp"
#include "framework/json.hpp"

namespace {

// Public half of a throw-away key pair; its secret half was never kept.
constexpr char kTestPubkey[] =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkYyNDczNTFCREI0QjM0QQpSV1JLczdTOVVYTWtMM2xNL3ZvdVAvdERNaGRTSDFOeUZ2SkRGSU1SV0hGNFY5Nm8yRUpwUG9PZgo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace du = desktop_updates;
  const auto manifest = framework::strict_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  du::Environment env;
  env.updater_pubkey = kTestPubkey;
  const auto result = du::release_payload(env, *manifest, "1.9.9");
  if (!result.ok() && result.error() != "desktop_update_signature_invalid") std::abort();
  if (result.ok() && *result && !du::valid_release_payload(**result, "1.9.9")) std::abort();
  return 0;
}
