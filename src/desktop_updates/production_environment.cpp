/*
 * Fills an Environment from the embedded configuration and the maker's constants: the updater key
 * (empty when absent), both mirrors with object storage first, this build's platform key and the
 * transport flag.
 */
#include "desktop_updates/production_environment.hpp"

#include "framework/updater/updater.hpp"

namespace desktop_updates {

Environment production_environment(const framework::Context& context, const MakerValues& maker) {
  Environment env;
  env.updater_pubkey = pubkey_from_config_text(context.config_text).value_or(std::string());
  env.mirror_bases = {std::string(maker.object_storage_mirror), std::string(maker.site_mirror)};
  env.platform_key = std::string(framework::current_target());
  env.allow_insecure_transport = maker.allow_insecure_transport;
  return env;
}

}  // namespace desktop_updates
