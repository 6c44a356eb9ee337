#pragma once
#include <string_view>

#include "framework/context.hpp"

namespace shell {

// The application context from the embedded pieces. Throws when the embedded
// configuration is unusable: that is a broken build, reported by the caller.
framework::Context make_context(std::string_view config_text, const framework::AssetTable& assets,
                                framework::IconView icon, const framework::acl::Tables& acl);

}  // namespace shell
