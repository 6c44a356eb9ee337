#pragma once
// The framework's updater: asks an ordered list of endpoints for the static release
// manifest (see manifest.hpp) and reports a release newer than the running one.
//
// Check, endpoint by endpoint in list order, one GET each:
//   - no response head (connection, TLS, time-out): next endpoint;
//   - a status outside 200-299 (redirects included; none is followed): next endpoint;
//   - 204: nothing newer, and no further endpoint is asked;
//   - another 2xx whose body cannot be read to its end (or exceeds kMaxManifestBytes),
//     or is not JSON (strictly: valid UTF-8, no repeated member): the check fails;
//   - JSON that is not a release manifest: next endpoint;
//   - a manifest: it decides.
// No manifest anywhere fails the check. A deciding manifest without a usable entry
// for the running platform fails it whatever its version. Otherwise there is an
// update only when the manifest's version is greater than the running one (semantic
// version order, pre-release and build metadata included).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/context.hpp"
#include "framework/json.hpp"
#include "framework/semver.hpp"
#include "framework/updater/datetime.hpp"
#include "url/url.hpp"

namespace framework {

inline constexpr std::size_t kMaxManifestBytes = std::size_t{1024} * 1024;

// The updater section of the application configuration.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key text; checked at install
  bool allow_insecure_transport = false;

  // "plugins"."updater": "endpoints" (array of strings) and "pubkey" (string); a
  // missing or mistyped member stays empty.
  static UpdaterConfig from_config(const Config& config);
};

// A release newer than the running one.
struct Update {
  std::string version;  // the manifest's version text, verbatim
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<OffsetDateTime> pub_date;
  url::Url download_url;  // the platform entry's "url"
  std::string signature;  // the platform entry's "signature", verbatim
  std::string target;     // the platform key the entry was taken from
  Json raw_manifest;      // the whole manifest as the endpoint sent it
};

// The platform key of this build, e.g. "linux-x86_64".
std::string_view current_target();

// What a deciding manifest means for a build of `current` on `target`: an update, nothing
// newer, or a failed check (not a manifest, or no usable entry for `target`).
base::Result<std::optional<Update>> decide_update(Json document, const SemVer& current, std::string_view target);

class Updater {
 public:
  // nullopt: nothing newer. Blocks the calling thread for the requests.
  base::Result<std::optional<Update>> check() const;

 private:
  friend class UpdaterBuilder;
  Updater() = default;
  UpdaterConfig config_;
  SemVer current_;
  std::string target_;
  std::chrono::milliseconds timeout_{};
  std::optional<std::string> ca_bundle_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterConfig config, SemVer current_version, std::string target);

  // Replaces the configured endpoints. Every URL must parse, and use https unless the
  // configuration allows insecure transport; otherwise nothing changes.
  base::Result<void> set_endpoints(const std::vector<std::string>& urls);
  // Bound of each manifest request, body included.
  UpdaterBuilder& timeout(std::chrono::milliseconds timeout);
  // Certificate authorities to trust instead of the system store.
  UpdaterBuilder& ca_bundle(std::optional<std::string> path);
  // Fails without endpoints or without a platform key.
  base::Result<Updater> build() const;

 private:
  UpdaterConfig config_;
  SemVer current_;
  std::string target_;
  std::chrono::milliseconds timeout_{30'000};
  std::optional<std::string> ca_bundle_;
};

}  // namespace framework
