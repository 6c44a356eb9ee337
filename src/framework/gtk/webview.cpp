// The web view of a window: settings, the page script, media permissions.
#include <string>

#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/page_bridge.hpp"
#include "glib/closure.hpp"
#include "glib/ref_ptr.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

bool is_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  auto parsed = glib::own(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  return scheme != nullptr && host != nullptr && kAssetScheme == scheme && std::string_view(host) == "localhost" &&
         g_uri_get_port(parsed.get()) == -1;
}

std::string window_url(const WindowConfig& config) {
  return config.url.find("://") != std::string::npos ? config.url : std::string(kAssetOrigin) + "/" + config.url;
}

WebKitWebView* create_webview(WebKitWebContext* context, const WindowConfig& config, const std::string& page_script) {
  auto settings = glib::adopt(webkit_settings_new());
  webkit_settings_set_enable_media_stream(settings.get(), TRUE);
  if (!config.background_throttling) disable_background_throttling(settings.get());

  auto content = glib::adopt(webkit_user_content_manager_new());
  // Only pages of our own origin get the page object and its key; the engine injects
  // nothing into a page of any other origin that "main" is navigated to.
  const std::string own_pages = std::string(kAssetOrigin) + "/*";
  const char* const allow[] = {own_pages.c_str(), nullptr};
  glib::UniquePtr<WebKitUserScript> script(
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());

  // A new web view is floating until its container takes it.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(),
                                            "user-content-manager", content.get(), nullptr));
  glib::connect(view, "permission-request", [](WebKitWebView* self, WebKitPermissionRequest* request) -> gboolean {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // the engine's default: deny
    if (is_own_page(self)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  });
  return view;
}

}  // namespace framework::gtk
