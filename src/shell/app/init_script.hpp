#pragma once
// The two pieces of the page init script that the shell's own plugin injects into every
// page at document start. Each text begins and ends with a line feed of its own.
#include <string_view>

namespace shell {

// Forwards the page's uncaught errors and unhandled rejections to desktop_frontend_error.
std::string_view error_reporter_script();

// On the shell's own asset origin only: refuses service-worker registration and, once per
// browsing session, removes the service workers and Cache Storage left by earlier builds.
std::string_view cache_reset_script();

}  // namespace shell
