#pragma once
// Is there a release newer than the running application? Asks the framework's
// updater with the manifests of both mirrors, object storage first.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "desktop_updates/environment.hpp"
#include "framework/semver.hpp"
#include "framework/updater/updater.hpp"
#include "url/url.hpp"

namespace desktop_updates {

inline constexpr std::string_view kManifestName = "/latest.json";

// base + "/latest.json", parsed; nullopt when that is not a URL.
std::optional<url::Url> latest_manifest_url(std::string_view base);

// Whether a release newer than `running` is published. Gives the installer's seed a
// chance to enter the update cache first, when the caller knows that folder
// (`cache_dir`). nullopt: nothing newer. Errors: "desktop_update_configuration_invalid"
// (endpoints refused, updater not buildable) and "desktop_update_check_failed"
// (whatever made the updater's check fail). Blocks the calling task.
base::Result<std::optional<framework::Update>> check(const Environment& env, const framework::SemVer& running,
                                                     const std::optional<std::filesystem::path>& cache_dir);

}  // namespace desktop_updates
