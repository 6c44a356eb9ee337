#pragma once
// Everything the maker fixes for the update engine, injected as one value:
// production fills it from the embedded configuration, tests from their fixtures.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_updates {

struct Environment {
  // The configuration's "pubkey": base64 of a two-line minisign public-key text.
  std::string updater_pubkey;
  // Object-storage mirror first, the maker's site mirror second; https, no trailing "/".
  std::array<std::string, 2> mirror_bases;
  // Platform entry of the release manifest that belongs to the running build.
  std::string platform_key = "linux-x86_64";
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
  // How long the page has after start-up to report ready before the shell looks for
  // an update on its own. Production keeps 45 s.
  std::chrono::milliseconds frontend_ready_wait{45'000};
};

// plugins.updater.pubkey of the application configuration text, when it is a
// JSON string; nullopt for a configuration that is not JSON or lacks it.
std::optional<std::string> pubkey_from_config_text(std::string_view config_text);

}  // namespace desktop_updates
