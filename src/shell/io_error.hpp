#pragma once
#include <string>
#include <string_view>

namespace shell {

// How an I/O failure reaches the page: the system's description of the error number
// followed by " (os error N)", e.g. "No such file or directory (os error 2)".
std::string io_error_text(int errnum);

// Writes every byte, repeating short and interrupted writes. 0 when all was written;
// otherwise the errno of the failing write, or -1 when the system took no byte and
// reported no error.
int write_all(int fd, std::string_view bytes);

}  // namespace shell
