// Web-view settings features by identifier.
#include <string>

#include "framework/gtk/gtk_internal.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

namespace {

// Features that throttle or suspend a page while its window is hidden or covered.
constexpr const char* kBackgroundThrottlingFeatures[] = {
    "HiddenPageDOMTimerThrottling",     "HiddenPageDOMTimerThrottlingAutoIncreases", "DOMTimersThrottling",
    "HiddenPageCSSAnimationSuspension", "PageVisibilityBasedProcessSuppression",
};

}  // namespace

WebKitFeature* find_settings_feature(std::string_view identifier) {
  // The engine builds a new list of all its features on every request, and the window's
  // first web view asks for several before its page can load: the list is made once.
  static const glib::UniquePtr<WebKitFeatureList> features(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (identifier == webkit_feature_get_identifier(feature)) return feature;
  }
  return nullptr;
}

base::Result<void> set_settings_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  WebKitFeature* feature = find_settings_feature(identifier);
  if (feature == nullptr) return base::err("unknown web view feature: " + std::string(identifier));
  webkit_settings_set_feature_enabled(settings, feature, enabled ? TRUE : FALSE);
  return {};
}

void disable_background_throttling(WebKitSettings* settings) {
  for (const char* feature : kBackgroundThrottlingFeatures) (void)set_settings_feature(settings, feature, false);
}

base::Result<void> GtkNativeWebView::set_feature(std::string_view identifier, bool enabled) {
  return set_settings_feature(webkit_web_view_get_settings(view_), identifier, enabled);
}

}  // namespace framework::gtk
