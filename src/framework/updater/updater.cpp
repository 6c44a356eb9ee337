/*
 * Reads the updater settings, builds an Updater and asks endpoints for a release manifest to
 * decide whether this platform has a newer release. UpdaterBuilder checks endpoints and copies its
 * settings into the Updater at build(). check() tries endpoints in order, skipping unreachable
 * ones, non-2xx answers and documents that are not manifests, and hands the first manifest to
 * decide_update.
 */
#include "framework/updater/updater.hpp"

#include <cstdint>

#include "framework/updater/http_client.hpp"
#include "framework/updater/manifest.hpp"

namespace framework {

// An empty string marks an unsupported platform, which build() refuses.
std::string_view current_target() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "darwin-aarch64";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "darwin-x86_64";
#else
  return "";
#endif
}

UpdaterConfig UpdaterConfig::from_config(const Config& config) {
  UpdaterConfig out;
  const auto section = config.plugins.find("updater");
  // A missing or non-object section gives defaults with no endpoints, which build() later refuses.
  if (section == config.plugins.end() || !section->second.is_object()) return out;
  const Json& s = section->second;
  if (const auto e = s.find("endpoints"); e != s.end() && e->is_array()) {
    for (const auto& v : *e) {
      if (v.is_string()) out.endpoints.push_back(v.get<std::string>());
    }
  }
  if (const auto k = s.find("pubkey"); k != s.end() && k->is_string()) out.pubkey = k->get<std::string>();
  return out;
}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config, SemVer current_version, std::string target)
    : config_(std::move(config)), current_(std::move(current_version)), target_(std::move(target)) {}

base::Result<void> UpdaterBuilder::set_endpoints(const std::vector<std::string>& urls) {
  std::vector<std::string> checked;
  for (const auto& text : urls) {
    const auto parsed = url::parse(text);
    if (!parsed) return base::err("updater endpoint is not a URL: " + text);
    // An http endpoint passes only if the config already allows insecure transport when this is
    // called.
    if (parsed->scheme() != "https" && !config_.allow_insecure_transport) {
      return base::err("updater endpoint must use https: " + text);
    }
    // The URL's href form is stored. After a bad entry the old list stays, because checked
    // replaces it only at the end.
    checked.push_back(parsed->href());
  }
  config_.endpoints = std::move(checked);
  return {};
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::ca_bundle(std::optional<std::string> path) {
  ca_bundle_ = std::move(path);
  return *this;
}

base::Result<Updater> UpdaterBuilder::build() const {
  if (config_.endpoints.empty()) return base::err("updater has no endpoints");
  if (target_.empty()) return base::err("updater does not support this platform");
  Updater u;
  u.config_ = config_;
  u.current_ = current_;
  u.target_ = target_;
  u.timeout_ = timeout_;
  u.ca_bundle_ = ca_bundle_;
  return u;
}

base::Result<std::optional<Update>> Updater::check() const {
  auto client = http::ClientBuilder().read_timeout(timeout_).ca_bundle(ca_bundle_).user_agent("orvel-updater").build();
  if (!client) return base::err(client.error());

  std::optional<Json> found;
  for (const auto& endpoint : config_.endpoints) {
    long status = 0;
    bool too_long = false;
    std::string body;
    http::Request request{endpoint, {{"Accept", "application/json"}}, timeout_};
    const auto outcome = client->get(
        request,
        [&](const http::ResponseHead& head) {
          status = head.status;
          // Only a success answer other than 204 has a body worth reading.
          return status >= 200 && status < 300 && status != 204 ? http::Flow::Continue : http::Flow::Stop;
        },
        [&](std::span<const std::uint8_t> piece) {
          if (body.size() + piece.size() > kMaxManifestBytes) {
            too_long = true;
            return http::Flow::Stop;
          }
          body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
          return http::Flow::Continue;
        });
    // Status 0 means no response head arrived. Like a send failure, it moves on to the next
    // endpoint instead of failing the check.
    if (status == 0 || outcome.failure == http::Outcome::Failure::Send) continue;
    if (status < 200 || status >= 300) continue;
    // A 204 from any endpoint ends the check with no update, and later endpoints are not asked.
    if (status == 204) return std::optional<Update>();
    // Once a 2xx body is being read, a broken transfer or a body over kMaxManifestBytes fails the
    // whole check instead of trying the next endpoint.
    if (!outcome.ok() || too_long) return base::err("release manifest could not be read from " + endpoint);
    auto document = strict_parse(body);
    if (!document) return base::err("release manifest is not JSON: " + endpoint);
    // Valid JSON that is not a manifest moves on. The kept document is parsed again in
    // decide_update.
    if (!read_release_manifest(*document)) continue;
    found = std::move(*document);
    break;
  }
  if (!found) return base::err("no endpoint gave a release manifest");
  return decide_update(std::move(*found), current_, target_);
}

base::Result<std::optional<Update>> decide_update(Json document, const SemVer& current, std::string_view target) {
  auto manifest = read_release_manifest(document);
  if (!manifest) return base::err("not a release manifest");
  const auto entry = platform_entry(*manifest, target);
  if (!entry) return base::err("release manifest has no usable entry for " + std::string(target));
  // The platform entry is checked before the version, so a manifest without this target is an
  // error even when no update would follow. Equal versions are not an update: current 1.2.0 and
  // manifest 1.2.0 give an empty optional.
  if (compare(manifest->version, current) != std::strong_ordering::greater) return std::optional<Update>();

  Update update;
  update.version = manifest->version_text;
  update.current_version = current.to_string();
  update.notes = std::move(manifest->notes);
  update.pub_date = manifest->pub_date;
  update.download_url = entry->url;
  update.signature = entry->signature;
  update.target = std::string(target);
  update.raw_manifest = std::move(document);
  return std::optional<Update>(std::move(update));
}

}  // namespace framework
