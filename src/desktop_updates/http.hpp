#pragma once
// The HTTP client configuration that mirror probes and downloads share.
#include "desktop_updates/environment.hpp"
#include "framework/updater/http_client.hpp"

namespace desktop_updates {

// A read time-out (the environment's, 6 s in production) bounding the wait for a
// response head and for every next piece of a body, no overall time-out, no redirect
// followed, the transport's default TLS back end, and the environment's CA bundle
// when it names one.
framework::http::ClientBuilder client_builder(const Environment& env);

}  // namespace desktop_updates
