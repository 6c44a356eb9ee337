/*
 * Builds the application context from the embedded configuration, assets, icon and access tables,
 * throwing the parser's message when the configuration does not parse.
 */
#include "shell/app/embedded_context.hpp"

#include <stdexcept>

namespace shell {

framework::Context make_context(std::string_view config_text, const framework::AssetTable& assets,
                                framework::IconView icon, const framework::acl::Tables& acl) {
  auto config = framework::parse_config(config_text);
  if (!config) throw std::runtime_error(config.error());
  framework::Context ctx;
  ctx.package.name = config->product_name;
  ctx.package.version = *framework::SemVer::parse(config->version);  // checked by parse_config
  ctx.package.authors = {"orvel-desktop-team"};
  ctx.package.description = "Native desktop shell of the Orvel trading assistant";
  ctx.package.package_name = "quorvex-desktop";
  // Moved only after the package fields above have read from it.
  ctx.config = std::move(config).value();
  ctx.config_text = config_text;
  // Stored as pointers, so the caller's assets and access tables must outlive the context.
  ctx.assets = &assets;
  ctx.default_window_icon = icon;
  ctx.acl = &acl;
  return ctx;
}

}  // namespace shell
