#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/acl/acl.hpp"
#include "framework/generated.hpp"

// Input: command, then a NUL, then the window label; the first byte's low bit picks the origin.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto origin = (data[0] & 1) != 0 ? framework::OriginKind::Remote : framework::OriginKind::Local;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nul = rest.find('\0');
  std::string_view command = rest.substr(0, nul);
  std::string_view window = nul == std::string_view::npos ? std::string_view("main") : rest.substr(nul + 1);

  const auto& tables = generated::acl_tables();
  const bool allowed = framework::acl::allows(tables, {command, origin, window, window});
  // A framework command passes only with a key in the tables, only for our own pages,
  // only for "main"; a foreign page never gets anything.
  if (allowed) {
    if (origin == framework::OriginKind::Remote) std::abort();
    if (command.starts_with("plugin:") && (!tables.allowed.contains(command) || window != "main")) std::abort();
  }
  (void)framework::acl::glob_match(window, command);
  return 0;
}
