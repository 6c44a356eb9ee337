#pragma once
// Links that leave the application: vetted here, then opened by the system's default
// handler for their scheme.
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/json.hpp"

namespace shell {

inline constexpr std::string_view kExternalUrlForbidden = "external_url_forbidden";
inline constexpr std::string_view kExternalUrlOpenFailed = "external_url_open_failed";

// Whether the page may open this text: an http(s) link without credentials, or a mailto
// link to the support address carrying at most one "subject" (one line) and one "body".
bool external_url_allowed(std::string_view text, std::string_view support_address);

// Opens an allowed link exactly as the page wrote it; null or one of the two error codes.
base::Result<framework::Json> open_external_url(const framework::AppHandle& app, const std::string& url);

}  // namespace shell
