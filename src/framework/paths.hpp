#pragma once
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace framework {

// Per-user directories named by the application identifier, following the platform:
// data $XDG_DATA_HOME/<id>, cache $XDG_CACHE_HOME/<id>, logs $XDG_DATA_HOME/<id>/logs,
// configuration $XDG_CONFIG_HOME/<id> (defaults under $HOME). Read from the
// environment at every call, so tests can point them at temporary folders.
class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

  base::Result<std::filesystem::path> app_data_dir() const;
  base::Result<std::filesystem::path> app_cache_dir() const;
  base::Result<std::filesystem::path> app_log_dir() const;
  base::Result<std::filesystem::path> app_config_dir() const;

 private:
  std::string identifier_;
};

}  // namespace framework
