// Web-view settings features by identifier.
#include <string>

#include "framework/gtk/gtk_internal.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

namespace {

// Features that throttle or suspend a page while its window is hidden or covered.
constexpr const char* kBackgroundThrottlingFeatures[] = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageDOMTimerThrottlingAutoIncreases",
    "DOMTimersThrottling",
    "HiddenPageCSSAnimationSuspension",
    "PageVisibilityBasedProcessSuppression",
};

}  // namespace

Result<void> set_settings_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  glib::UniquePtr<WebKitFeatureList> features(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, enabled ? TRUE : FALSE);
      return {};
    }
  }
  return err("unknown web view feature: " + std::string(identifier));
}

void disable_background_throttling(WebKitSettings* settings) {
  for (const char* feature : kBackgroundThrottlingFeatures) (void)set_settings_feature(settings, feature, false);
}

Result<void> GtkNativeWebView::set_feature(std::string_view identifier, bool enabled) {
  return set_settings_feature(webkit_web_view_get_settings(view_), identifier, enabled);
}

}  // namespace framework::gtk
