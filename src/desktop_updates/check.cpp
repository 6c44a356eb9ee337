/*
 * Builds the framework updater from the environment, with one "latest.json" endpoint per mirror
 * base in the listed order, and runs its check. The installer seed is imported before anything
 * else, so the sweep it triggers runs even when the configuration then fails.
 */
#include "desktop_updates/check.hpp"

#include <string>
#include <vector>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/limits.hpp"

namespace desktop_updates {

std::optional<url::Url> latest_manifest_url(std::string_view base) {
  // Plain concatenation: a base ending in "/" gives a double slash before "latest.json".
  return url::parse(std::string(base) + std::string(kManifestName));
}

base::Result<std::optional<framework::Update>> check(const Environment& env, const framework::SemVer& running,
                                                     const std::optional<std::filesystem::path>& cache_dir) {
  if (cache_dir) import_installer_seed(*cache_dir);

  // The endpoints are the mirrors', set below; the environment holds the rest.
  framework::UpdaterConfig config;
  config.pubkey = env.updater_pubkey;
  config.allow_insecure_transport = env.allow_insecure_transport;
  framework::UpdaterBuilder builder(std::move(config), running, env.platform_key);

  std::vector<std::string> endpoints;
  for (const auto& base : env.mirror_bases) {
    const auto manifest = latest_manifest_url(base);
    // One base that does not parse stops the whole check; no shorter endpoint list is tried.
    if (!manifest) return base::err(std::string(kConfigurationInvalid));
    endpoints.push_back(manifest->href());
  }
  if (!builder.set_endpoints(endpoints)) return base::err(std::string(kConfigurationInvalid));
  builder.timeout(env.check_timeout).ca_bundle(env.ca_bundle_path);
  const auto updater = builder.build();
  if (!updater) return base::err(std::string(kConfigurationInvalid));

  auto found = updater->check();
  // The updater's own error is replaced by the single check-failed code.
  if (!found) return base::err(std::string(kCheckFailed));
  return std::move(*found);
}

}  // namespace desktop_updates
