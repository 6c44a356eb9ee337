#pragma once
// The static release manifest that update endpoints serve.
//
// A release manifest is a JSON object with
//   "version"   a string that parses as a semantic version (required);
//   "platforms" an object keyed by platform key (required);
//   "notes"     a string (optional; null counts as absent);
//   "pub_date"  an RFC 3339 date-time string (optional; null counts as absent).
// Any other member is carried along and ignored. A wrong type or a pub_date that is
// not RFC 3339 makes the document "not a manifest" (the updater then asks the next
// endpoint). A platform entry is usable when it is an object with a string "url" that
// parses as an absolute URL and a string "signature".
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.hpp"
#include "framework/semver.hpp"
#include "framework/updater/datetime.hpp"
#include "url/url.hpp"

namespace framework {

struct ReleaseManifest {
  std::string version_text;  // exactly as the manifest wrote it
  SemVer version;
  std::optional<std::string> notes;
  std::optional<OffsetDateTime> pub_date;
  Json platforms;  // an object
};

struct PlatformEntry {
  url::Url url;
  std::string signature;
};

std::optional<ReleaseManifest> read_release_manifest(const Json& document);

// The usable entry of `target` in the manifest's platforms, if there is one.
std::optional<PlatformEntry> platform_entry(const ReleaseManifest& manifest, std::string_view target);

}  // namespace framework
