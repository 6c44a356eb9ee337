#pragma once
// What the build embeds into the application (tools/embed_assets writes the definitions):
// the page's asset table, the configuration document verbatim and the default window icon.
#include <string_view>

#include "framework/assets.hpp"
#include "framework/context.hpp"

namespace generated {
const framework::AssetTable& assets();
std::string_view config_text();
framework::IconView default_window_icon();
// The page command grants resolved from config/permissions (tools/permissions).
const framework::acl::Tables& acl_tables();
}  // namespace generated
