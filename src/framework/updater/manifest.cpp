/*
 * Turns a parsed JSON document into a ReleaseManifest and picks one platform's entry out of it.
 * read_release_manifest checks each member's type and gives nullopt at the first mismatch, but
 * copies the platforms object whole without looking inside. platform_entry does the per-platform
 * checks later, so a malformed entry for some other platform never refuses the manifest.
 */
#include "framework/updater/manifest.hpp"

namespace framework {

std::optional<ReleaseManifest> read_release_manifest(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  ReleaseManifest m;

  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) return std::nullopt;
  m.version_text = version->get<std::string>();
  auto parsed = SemVer::parse(m.version_text);
  if (!parsed) return std::nullopt;
  m.version = std::move(*parsed);

  const auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) return std::nullopt;
  m.platforms = *platforms;

  // A member that is present but null is skipped like a missing one, so "notes": null leaves notes
  // empty instead of refusing the document.
  if (const auto notes = document.find("notes"); notes != document.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::nullopt;
    m.notes = notes->get<std::string>();
  }
  if (const auto date = document.find("pub_date"); date != document.end() && !date->is_null()) {
    if (!date->is_string()) return std::nullopt;
    m.pub_date = parse_rfc3339(date->get_ref<const std::string&>());
    if (!m.pub_date) return std::nullopt;
  }
  return m;
}

std::optional<PlatformEntry> platform_entry(const ReleaseManifest& manifest, std::string_view target) {
  const auto entry = manifest.platforms.find(std::string(target));
  if (entry == manifest.platforms.end() || !entry->is_object()) return std::nullopt;
  const auto url_member = entry->find("url");
  const auto signature = entry->find("signature");
  if (url_member == entry->end() || !url_member->is_string()) return std::nullopt;
  if (signature == entry->end() || !signature->is_string()) return std::nullopt;
  // The signature string is taken as written; only the URL is parsed here.
  auto parsed = url::parse(url_member->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return PlatformEntry{std::move(*parsed), signature->get<std::string>()};
}

}  // namespace framework
