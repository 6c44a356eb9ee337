#pragma once
// What the bare WebKitGTK floors of the benchmarks share: answering a custom-scheme
// request with bytes, and serving the embedded page table the way the shell does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/assets.hpp"
#include "framework/generated.hpp"

namespace bench {

// Takes ownership of `headers` (may be null); `body` stays the caller's.
inline void finish(WebKitURISchemeRequest* request, guint status, const char* reason, const char* mime, GBytes* body,
                   SoupMessageHeaders* headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime);
  if (headers != nullptr) webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

inline void serve_embedded_asset(WebKitURISchemeRequest* request, const std::string& csp) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = framework::serve_asset(generated::assets(), csp, path != nullptr ? path : "/");
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer->csp) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp->c_str());
  finish(request, 200, "OK", answer->mime.c_str(), bytes, headers);
  g_bytes_unref(bytes);
}

// A web context whose "orvel" scheme serves the embedded table as the shell does; `csp`
// must outlive the context.
inline WebKitWebContext* new_asset_context(const std::string& csp) {
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "orvel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orvel");
  webkit_web_context_register_uri_scheme(
      context, "orvel",
      [](WebKitURISchemeRequest* request, gpointer data) {
        serve_embedded_asset(request, *static_cast<const std::string*>(data));
      },
      const_cast<std::string*>(&csp), nullptr);
  return context;
}

}  // namespace bench
