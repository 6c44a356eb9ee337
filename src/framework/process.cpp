/*
 * Reads the running process's executable and arguments from /proc and replaces the process by a
 * program, as a restart needs. current_executable follows the /proc/self/exe link,
 * current_arguments splits /proc/self/cmdline at NUL bytes, and replace_process builds the
 * null-terminated char* array execv takes.
 */
#include "framework/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "sys/io_error.hpp"

namespace framework {

base::Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return sys::os_error(ec.value(), "cannot name the running executable");
  return p;
}

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each argument ends with a NUL, so no empty tail is added: "app\0-v\0" gives {"app", "-v"},
  // while "a\0\0b\0" keeps the empty middle argument; an unreadable file gives an empty vector.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

base::Result<void> replace_process(const std::filesystem::path& executable, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // Copied because execv takes non-const char*, and the strings must outlive the call.
  std::vector<std::string> copies = argv;
  // An empty argv still gets the program path as argv[0].
  if (copies.empty()) copies.push_back(executable.string());
  args.reserve(copies.size() + 1);
  for (auto& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  // A successful exec discards unwritten stdio buffers, so all output streams are flushed first.
  std::fflush(nullptr);
  ::execv(executable.c_str(), args.data());
  // execv returns only on failure; errno is saved before building the message can change it.
  const int e = errno;
  return sys::os_error(e, "cannot start " + executable.string());
}

}  // namespace framework
