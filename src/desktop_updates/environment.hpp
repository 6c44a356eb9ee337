#pragma once
// Everything the maker fixes for the update engine, injected as one value: the shell
// fills it from the application's configuration and its generated constants, tests
// from their fixtures.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "framework/updater/updater.hpp"

namespace desktop_updates {

// Monotonic time for speeds and progress timing; tests hand one that moves when they say.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

// The shipped clock: std::chrono::steady_clock.
class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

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
  std::shared_ptr<const Clock> clock = std::make_shared<const SteadyClock>();
  // Transport bounds, measured on the real clock. Production keeps these values;
  // tests shorten them so that no test waits for a silent peer.
  std::chrono::milliseconds read_timeout{6'000};   // longest silence of a connection
  std::chrono::milliseconds probe_timeout{8'000};  // whole exchange of a mirror probe
  std::chrono::milliseconds check_timeout{8'000};  // each manifest request of a check
};

}  // namespace desktop_updates
