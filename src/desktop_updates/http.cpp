/*
 * Builds the HTTP client settings shared by mirror probes and downloads: read time-out, CA bundle,
 * user agent.
 */
#include "desktop_updates/http.hpp"

namespace desktop_updates {

framework::http::ClientBuilder client_builder(const Environment& env) {
  framework::http::ClientBuilder builder;
  builder.read_timeout(env.read_timeout).ca_bundle(env.ca_bundle_path).user_agent("orvel-desktop-updates");
  return builder;
}

}  // namespace desktop_updates
