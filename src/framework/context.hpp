#pragma once
// The generated application context: built once before the application, never changed.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/acl/tables.hpp"
#include "framework/assets.hpp"
#include "framework/json.hpp"
#include "framework/semver.hpp"

namespace framework {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool fullscreen = false;
  std::string title_bar_style = "Visible";
  bool hidden_title = false;
  bool background_throttling = true;  // false: never throttle or suspend a hidden page
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;  // normalised URL text ("http://127.0.0.1:5173/")
  std::string frontend_dist;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::map<std::string, Json> plugins;
};

// Reads the configuration document; an error names what is wrong with it.
base::Result<Config> parse_config(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct IconView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, straight alpha
};

struct Context {
  Config config;
  std::string_view config_text;  // the document verbatim
  PackageInfo package;
  const AssetTable* assets = nullptr;
  IconView default_window_icon;
  // The resolved command grants; without them no framework command is granted.
  const acl::Tables* acl = nullptr;
};

}  // namespace framework
