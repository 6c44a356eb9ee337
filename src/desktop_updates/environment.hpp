#pragma once
// Everything the maker fixes for the update engine, injected as one value: the shell
// fills it from the application's configuration and its generated constants, tests
// from their fixtures.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "framework/updater/updater.hpp"

namespace desktop_updates {

struct Environment {
  // The configuration's "pubkey": base64 of a two-line minisign public-key text.
  std::string updater_pubkey;
  // Object-storage mirror first, the maker's site mirror second; https, no trailing "/".
  std::array<std::string, 2> mirror_bases;
  // Platform entry of the release manifest that belongs to the running build.
  std::string platform_key{framework::current_target()};
  // CA bundle for TLS; without one the system trust store is used.
  std::optional<std::string> ca_bundle_path;
  bool allow_insecure_transport = false;
  // Monotonic clock for speeds and progress timing.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // Transport bounds, measured on the real clock. Production keeps these values;
  // tests shorten them so that no test waits for a silent peer.
  std::chrono::milliseconds read_timeout{6'000};   // longest silence of a connection
  std::chrono::milliseconds probe_timeout{8'000};  // whole exchange of a mirror probe
  std::chrono::milliseconds check_timeout{8'000};  // each manifest request of a check
};

}  // namespace desktop_updates
