#include "shell/credentials/agent_connection_info.hpp"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "shell/credentials/private_credentials.hpp"

namespace shell {

using base::err;
using base::Result;
using framework::Json;

std::string_view running_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::optional<std::string> system_executable_path() {
  // The kernel's own record of the executable; the link's size is not reported, so grow
  // the buffer until the answer fits.
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

Result<Json> agent_connection_info(const framework::PathResolver& paths, const framework::SemVer& version,
                                   const std::optional<std::string>& executable_path) {
  auto dir = private_credentials_dir(paths);
  if (!dir) return err(dir.error());
  if (auto ensured = ensure_private_dir(*dir); !ensured) return err(ensured.error());
  // The identity comes first: its failure is the one reported when both would fail.
  auto device_id = ensure_device_identity(*dir);
  if (!device_id) return err(device_id.error());

  if (!executable_path || executable_path->empty()) return err(std::string(kInstallPathUnavailable));
  std::filesystem::path command(*executable_path);
  command.replace_filename(std::string(kRuntimeExecutableName));

  Json info = Json::object();
  info["deviceId"] = std::move(*device_id);
  info["mcp"] = Json{{"args", Json::array({"mcp"})}, {"command", command.string()}};
  info["nativeCapture"] = true;
  info["platform"] = std::string(running_platform());
  info["version"] = version.to_string();
  // A path that is not UTF-8 cannot travel as JSON text; a lossy spelling would name a
  // file that does not exist, so the path counts as unavailable.
  try {
    (void)info["mcp"]["command"].dump();
  } catch (const Json::exception&) {
    return err(std::string(kInstallPathUnavailable));
  }
  return info;
}

Result<Json> agent_connection_info(const framework::AppHandle& app) {
  return agent_connection_info(app.path(), app.package_info().version, system_executable_path());
}

}  // namespace shell
