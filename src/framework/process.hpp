#pragma once
// The running process as the framework's restart needs it: which executable it runs,
// with which arguments, and how to replace it by a fresh start of that executable.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace framework {

// The running executable, as the kernel names it.
base::Result<std::filesystem::path> current_executable();

// The process's own arguments, the program name first.
std::vector<std::string> current_arguments();

// Flushes standard streams and replaces the process by `executable` with `argv`.
// Returns only when that failed, with the reason.
base::Result<void> replace_process(const std::filesystem::path& executable, const std::vector<std::string>& argv);

}  // namespace framework
