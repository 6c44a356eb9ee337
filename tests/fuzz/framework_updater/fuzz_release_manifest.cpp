/*
 * Runs the same bytes through the RFC 3339 date reader, requiring a round trip through its writer.
 * It then runs them through strict JSON and the release manifest reader, requiring an accepted
 * manifest's version text to parse as a semantic version.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/json.hpp"
#include "framework/updater/datetime.hpp"
#include "framework/updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto date = framework::parse_rfc3339(text)) {
    // A date that parses writes a date that parses to the same value.
    if (framework::parse_rfc3339(date->to_rfc3339()) != date) std::abort();
  }
  const auto document = framework::strict_parse(text);
  if (!document) return 0;
  const auto manifest = framework::read_release_manifest(*document);
  if (!manifest) return 0;
  if (framework::SemVer::parse(manifest->version_text) == std::nullopt) std::abort();
  for (const auto& [target, entry] : manifest->platforms.items()) {
    // Looking each listed target back up and serialising its URL runs the entry reader on fuzzed
    // fields.
    if (const auto e = framework::platform_entry(*manifest, target)) (void)e->url.href();
  }
  (void)framework::platform_entry(*manifest, "linux-x86_64");
  return 0;
}
