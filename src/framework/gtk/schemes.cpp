// The two URI schemes the web views use: "orvel" serves the embedded page under its
// content-security policy; "ipc" carries page commands to the core and their answers back.
#include <cstring>
#include <optional>

#include "framework/assets.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/page_bridge.hpp"
#include "framework/json.hpp"

namespace framework::gtk {

namespace {

void finish_error(WebKitURISchemeRequest* request, GQuark domain, int code, const std::string& message) {
  GError* error = g_error_new_literal(domain, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Finishes a request with a body; the headers are taken over by the response.
void finish_body(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& mime,
                 GBytes* body, SoupMessageHeaders* headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  if (headers != nullptr) webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ------------------------------------------------------------------------------ assets

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const auto& context = backend->core().context;
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view request_path = path != nullptr ? path : "/";
  std::optional<AssetResponse> answer;
  if (context.assets != nullptr) answer = serve_asset(*context.assets, context.config.csp, request_path);
  if (!answer) {
    finish_error(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset answers " + std::string(request_path));
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer->csp) soup_message_headers_append(headers, "Content-Security-Policy", answer->csp->c_str());
  finish_body(request, 200, "OK", answer->mime, bytes, headers);
  g_bytes_unref(bytes);
}

// --------------------------------------------------------------------------------- ipc

SoupMessageHeaders* cors_headers(const std::string& allow_origin) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  return headers;
}

// The page side reads status 200 as an answer and anything else as a rejection whose
// body is the error text.
void finish_ipc(WebKitURISchemeRequest* request, const std::string& allow_origin, bool ok, const std::string& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  finish_body(request, ok ? 200 : 400, ok ? "OK" : "Bad Request",
              ok ? "application/json" : "text/plain; charset=utf-8", bytes, cors_headers(allow_origin));
  g_bytes_unref(bytes);
}

void finish_preflight(WebKitURISchemeRequest* request, const std::string& allow_origin) {
  SoupMessageHeaders* headers = cors_headers(allow_origin);
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
  std::string allowed = "Content-Type, " + std::string(kIpcKeyHeader);
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", allowed.c_str());
  soup_message_headers_append(headers, "Access-Control-Max-Age", "600");
  GBytes* bytes = g_bytes_new(nullptr, 0);
  finish_body(request, 204, "No Content", "text/plain", bytes, headers);
  g_bytes_unref(bytes);
}

Result<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string out;
  if (stream == nullptr) return out;
  std::vector<char> buffer(64 * 1024);
  Result<std::string> result = std::string();
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &error);
    if (n < 0) {
      result = err(std::string("cannot read the ipc request: ") + (error != nullptr ? error->message : "unknown error"));
      g_clear_error(&error);
      break;
    }
    if (n == 0) {
      result = std::move(out);
      break;
    }
    if (out.size() + static_cast<std::size_t>(n) > kMaxIpcPayload) {
      result = err("ipc payload too large");
      break;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return result;
}

// One call in flight. Whoever drops the last reference, on whatever thread, the request
// is finished (with a rejection if nobody answered) and released on the main thread.
struct PendingCall {
  WebKitURISchemeRequest* request;
  std::string allow_origin;
  bool finished = false;

  void finish(bool ok, const std::string& body) {
    if (finished) return;
    finished = true;
    finish_ipc(request, allow_origin, ok, body);
  }
};

std::shared_ptr<PendingCall> make_pending(WebKitURISchemeRequest* request, std::string allow_origin,
                                          std::shared_ptr<MainLoopGate> gate) {
  auto* call = new PendingCall{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(allow_origin)};
  return std::shared_ptr<PendingCall>(call, [gate](PendingCall* p) {
    auto release = [p] {
      p->finish(false, "the command ended without an answer");
      g_object_unref(p->request);
      delete p;
    };
    // When the loop has ended nothing can finish the request any more and the engine's
    // objects must not be touched off the main thread: the process is on its way out,
    // so only our own bookkeeping is freed and the request's reference goes with it.
    if (!gate->run_or_post(release)) delete p;
  });
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // The Origin header is set by the engine for the calling frame; a page cannot forge it.
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string allow_origin = origin != nullptr ? origin : "*";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && g_ascii_strcasecmp(method, "OPTIONS") == 0) {
    finish_preflight(request, allow_origin);
    return;
  }
  std::string key_header(kIpcKeyHeader);
  const char* key = headers != nullptr ? soup_message_headers_get_one(headers, key_header.c_str()) : nullptr;
  if (key == nullptr || !same_secret(key, backend->ipc_key())) {
    finish_ipc(request, allow_origin, false, "ipc request refused");
    return;
  }
  if (method == nullptr || std::strcmp(method, "POST") != 0) {
    finish_ipc(request, allow_origin, false, "ipc calls are POST requests");
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string raw = path != nullptr ? path : "";
  if (!raw.empty() && raw.front() == '/') raw.erase(0, 1);
  char* decoded = g_uri_unescape_string(raw.c_str(), nullptr);
  if (decoded == nullptr || *decoded == '\0') {
    g_free(decoded);
    finish_ipc(request, allow_origin, false, "malformed command name");
    return;
  }
  Invocation invocation;
  invocation.command = decoded;
  g_free(decoded);

  auto window = backend->window_for_view(webkit_uri_scheme_request_get_web_view(request));
  if (!window) {
    finish_ipc(request, allow_origin, false, "the calling window is unknown");
    return;
  }
  invocation.window = window->label();
  invocation.origin = origin_kind(origin != nullptr ? std::optional<std::string_view>(origin) : std::nullopt);

  auto body = read_body(request);
  if (!body) {
    finish_ipc(request, allow_origin, false, body.error());
    return;
  }
  invocation.payload = std::move(body.value());

  auto gate = backend->gate();
  auto pending = make_pending(request, allow_origin, gate);
  Responder responder([pending, gate](bool ok, std::string text) {
    (void)gate->run_or_post([pending, ok, text = std::move(text)] { pending->finish(ok, text); });
  });
  backend->core().handle_ipc(invocation, std::move(responder));
}

}  // namespace

void register_schemes(WebKitWebContext* context, GtkBackend* backend) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {kAssetScheme, kIpcScheme}) {
    std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_asset_request, backend,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), on_ipc_request, backend, nullptr);
}

}  // namespace framework::gtk
