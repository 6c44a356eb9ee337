#pragma once
// The environment of the shipped application: the updater public key from the
// embedded configuration and the maker's mirrors, which the shell passes in from its
// generated constants.
#include <string_view>

#include "desktop_updates/environment.hpp"
#include "framework/context.hpp"

namespace desktop_updates {

struct MakerValues {
  std::string_view object_storage_mirror;
  std::string_view site_mirror;
  bool allow_insecure_transport = false;
};

// The system trust store, the real monotonic clock, the platform key of this build
// and the transport bounds' default values. An absent pubkey stays empty, which
// every verification then refuses.
Environment production_environment(const framework::Context& context, const MakerValues& maker);

}  // namespace desktop_updates
