#pragma once
#include <string>

namespace shell {

// How an I/O failure reaches the page: the system's description of the error number
// followed by " (os error N)", e.g. "No such file or directory (os error 2)".
std::string io_error_text(int errnum);

}  // namespace shell
