/*
 * Reads the updater public key out of the application's configuration JSON, following the path
 * plugins, updater, pubkey.
 */
#include "desktop_updates/environment.hpp"

#include "framework/json.hpp"

namespace desktop_updates {

// A parse failure, a non-object level, a missing key or a non-string value all give nullopt alike.
std::optional<std::string> pubkey_from_config_text(std::string_view config_text) {
  const auto config = framework::strict_parse(config_text);
  if (!config || !config->is_object()) return std::nullopt;
  const auto plugins = config->find("plugins");
  if (plugins == config->end() || !plugins->is_object()) return std::nullopt;
  const auto updater = plugins->find("updater");
  if (updater == plugins->end() || !updater->is_object()) return std::nullopt;
  const auto pubkey = updater->find("pubkey");
  if (pubkey == updater->end() || !pubkey->is_string()) return std::nullopt;
  return pubkey->get<std::string>();
}

}  // namespace desktop_updates
