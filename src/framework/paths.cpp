/*
 * Resolves the application's per-user data, cache, log and configuration directories from the XDG
 * variables, falling back to fixed folders under HOME, then appends the identifier. Each public
 * method asks base() for its root, and base() asks env_dir() for the XDG variable first and HOME
 * second.
 */
#include "framework/paths.hpp"

#include <cstdlib>
#include <optional>

namespace framework {

namespace {

std::optional<std::filesystem::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  // Relative values are invalid by the XDG rules and are ignored.
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

// Example: with XDG_CACHE_HOME unset or relative and HOME=/home/u, base("XDG_CACHE_HOME",
// ".cache") gives /home/u/.cache; with HOME also unusable it fails.
base::Result<std::filesystem::path> base(const char* xdg, const char* fallback) {
  if (auto d = env_dir(xdg)) return *d;
  if (auto home = env_dir("HOME")) return *home / fallback;
  return base::err("unknown path: the home directory cannot be resolved");
}

}  // namespace

base::Result<std::filesystem::path> PathResolver::app_data_dir() const {
  auto b = base("XDG_DATA_HOME", ".local/share");
  if (!b) return base::err(b.error());
  return *b / identifier_;
}

base::Result<std::filesystem::path> PathResolver::app_cache_dir() const {
  auto b = base("XDG_CACHE_HOME", ".cache");
  if (!b) return base::err(b.error());
  return *b / identifier_;
}

base::Result<std::filesystem::path> PathResolver::app_log_dir() const {
  auto d = app_data_dir();
  // The data directory's error passes through unchanged, and logs are placed under the data
  // directory rather than their own variable.
  if (!d) return d;
  return *d / "logs";
}

base::Result<std::filesystem::path> PathResolver::app_config_dir() const {
  auto b = base("XDG_CONFIG_HOME", ".config");
  if (!b) return base::err(b.error());
  return *b / identifier_;
}

}  // namespace framework
