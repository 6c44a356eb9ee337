// The manifest path of the integrity record: lookup, base64, minisign parsing and
// verification, then the record reader, with a fixed test key. The seed manifest
// carries a record signed by that key. Every input is also taken as a signature text
// for the check that is fed in pieces.
#include <cstdlib>

#include "desktop_updates/minisign.hpp"
#include "desktop_updates/release_payload.hpp"
#include "framework/json.hpp"

namespace {

// Public half of a throw-away key pair; its secret half was never kept.
constexpr char kTestPubkey[] =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkYyNDczNTFCREI0QjM0QQpSV1JLczdTOVVYTWtMM2xNL3ZvdVAvdERNaGRTSD"
    "FOeUZ2SkRGSU1SV0hGNFY5Nm8yRUpwUG9PZgo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace du = desktop_updates;
  // The check fed in pieces judges any signature text as the check of the whole data does.
  {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    du::Environment env;
    env.updater_pubkey = kTestPubkey;
    du::SignatureCheck check(env, text);
    check.update(du::ByteView(data, size / 2));
    check.update(du::ByteView(data + size / 2, size - size / 2));
    if (check.finish().ok() != du::verify(env, du::ByteView(data, size), text).ok()) std::abort();
  }
  const auto manifest = framework::strict_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  du::Environment env;
  env.updater_pubkey = kTestPubkey;
  const auto result = du::release_payload(env, *manifest, "1.9.9");
  if (!result.ok() && result.error() != "desktop_update_signature_invalid") std::abort();
  if (result.ok() && *result && !du::valid_release_payload(**result, "1.9.9")) std::abort();
  return 0;
}
