#pragma once
// How a failed system call is described to the page and to callers.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sys {

// The system's description of the error number followed by " (os error N)",
// e.g. "No such file or directory (os error 2)". Thread-safe.
std::string io_error_text(int errnum);

// The failure of a system call: its text as above, and the number kept for callers
// that decide on it (an absent file is often no error at all).
base::Error os_error(int errnum);
// The same behind what was being done: "<what>: <text> (os error N)".
base::Error os_error(int errnum, std::string_view what);

}  // namespace sys
