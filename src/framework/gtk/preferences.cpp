// Web-view preferences by key: the keys the shell uses name the engine's features.
#include <array>
#include <cctype>
#include <utility>

#include "framework/gtk/gtk_internal.hpp"

namespace framework::gtk {

namespace {

// Preference keys whose feature has a name of its own in this engine; any other key
// names the feature of the same identifier with its first letter in upper case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kFeatureOfKey{{
    {"mediaDevicesEnabled", "MediaDevices"},
    {"mockCaptureDevicesEnabled", "MockCaptureDevices"},
}};

std::string feature_identifier(std::string_view key) {
  for (const auto& [k, feature] : kFeatureOfKey) {
    if (k == key) return std::string(feature);
  }
  std::string id(key);
  if (!id.empty()) id[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(id[0])));
  return id;
}

}  // namespace

base::Result<std::optional<std::string>> GtkNativeWebView::set_preference(std::string_view key, bool value) {
  const std::string identifier = feature_identifier(key);
  WebKitFeature* feature = find_settings_feature(identifier);
  if (feature == nullptr) {
    return base::err("UnknownPreference: this engine has no preference for the key " + std::string(key));
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_feature_enabled(settings, feature, value ? TRUE : FALSE);
  const bool now = webkit_settings_get_feature_enabled(settings, feature) != FALSE;
  std::optional<std::string> read_back = "<WebKitFeature " + identifier + ": " + (now ? "true" : "false") + ">";
  return read_back;
}

}  // namespace framework::gtk
