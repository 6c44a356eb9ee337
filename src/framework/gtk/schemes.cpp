// The two URI schemes the web views use: "orvel" serves the embedded page under its
// content-security policy; "ipc" carries page commands to the core and their answers back.
#include <algorithm>
#include <cstring>
#include <optional>

#include "framework/acl/acl.hpp"
#include "framework/assets.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/page_bridge.hpp"
#include "framework/json.hpp"
#include "glib/bytes.hpp"
#include "glib/ref_ptr.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

namespace {

void finish_error(WebKitURISchemeRequest* request, GQuark domain, int code, const std::string& message) {
  glib::UniquePtr<GError> error(g_error_new_literal(domain, code, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Finishes a request with a body; the headers are handed to the response.
void finish_body(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& mime,
                 GBytes* body, glib::UniquePtr<SoupMessageHeaders> headers) {
  auto stream = glib::adopt(g_memory_input_stream_new_from_bytes(body));
  auto response =
      glib::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  // The response takes the headers over (transfer full).
  if (headers) webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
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
  auto bytes = glib::bytes_of(std::move(answer->body));
  glib::UniquePtr<SoupMessageHeaders> headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  if (answer->csp) soup_message_headers_append(headers.get(), "Content-Security-Policy", answer->csp->c_str());
  finish_body(request, 200, "OK", answer->mime, bytes.get(), std::move(headers));
}

// --------------------------------------------------------------------------------- ipc

glib::UniquePtr<SoupMessageHeaders> cors_headers(const std::string& allow_origin) {
  glib::UniquePtr<SoupMessageHeaders> headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin", allow_origin.c_str());
  soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
  return headers;
}

// The page side reads status 200 as an answer and anything else as a rejection whose
// body is the error text.
void finish_ipc(WebKitURISchemeRequest* request, const std::string& allow_origin, bool ok, const std::string& body) {
  auto bytes = glib::adopt(g_bytes_new(body.data(), body.size()));
  finish_body(request, ok ? 200 : 400, ok ? "OK" : "Bad Request", ok ? "application/json" : "text/plain; charset=utf-8",
              bytes.get(), cors_headers(allow_origin));
}

void finish_preflight(WebKitURISchemeRequest* request, const std::string& allow_origin) {
  auto headers = cors_headers(allow_origin);
  soup_message_headers_append(headers.get(), "Access-Control-Allow-Methods", "POST");
  std::string allowed = "Content-Type, " + std::string(kIpcKeyHeader);
  soup_message_headers_append(headers.get(), "Access-Control-Allow-Headers", allowed.c_str());
  soup_message_headers_append(headers.get(), "Access-Control-Max-Age", "600");
  auto bytes = glib::adopt(g_bytes_new(nullptr, 0));
  finish_body(request, 204, "No Content", "text/plain", bytes.get(), std::move(headers));
}

base::Result<std::string> read_body(WebKitURISchemeRequest* request) {
  auto stream = glib::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return std::string();
  constexpr std::size_t kPiece = std::size_t{64} * 1024;
  CappedBody body(kMaxIpcPayload);
  for (;;) {
    const std::span<char> room = body.room(kPiece);
    glib::UniquePtr<GError> error;
    gssize n = g_input_stream_read(stream.get(), room.data(), room.size(), nullptr, glib::out(error));
    if (n < 0)
      return base::err(std::string("cannot read the ipc request: ") + (error ? error->message : "unknown error"));
    if (n == 0) break;
    body.commit(static_cast<std::size_t>(n));
    if (body.over_cap()) return base::err("ipc payload too large");
  }
  return std::move(body).take();
}

// One call in flight. Whoever drops the last reference, on whatever thread, the request
// is finished (with a rejection if nobody answered) and released on the main thread.
struct PendingCall {
  glib::RefPtr<WebKitURISchemeRequest> request;
  std::string allow_origin;
  bool finished = false;

  void finish(bool ok, const std::string& body) {
    if (finished) return;
    finished = true;
    finish_ipc(request.get(), allow_origin, ok, body);
  }
};

std::shared_ptr<PendingCall> make_pending(WebKitURISchemeRequest* request, std::string allow_origin,
                                          std::shared_ptr<MainLoopGate> gate) {
  auto call = std::make_unique<PendingCall>(PendingCall{glib::ref(request), std::move(allow_origin)});
  return std::shared_ptr<PendingCall>(call.release(), [gate = std::move(gate)](PendingCall* p) {
    auto release = [p] {
      std::unique_ptr<PendingCall> owned(p);
      owned->finish(false, "the command ended without an answer");
    };
    if (gate->run_or_post(release)) return;
    // When the loop has ended nothing can finish the request any more and the engine's
    // objects must not be touched off the main thread: the process is on its way out,
    // so only our own bookkeeping is freed and the request's reference goes with it.
    std::unique_ptr<PendingCall> owned(p);
    (void)owned->request.release();
  });
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // The Origin header is set by the engine for the calling frame; a page cannot forge it.
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string allow_origin = origin != nullptr ? origin : "*";
  const OriginKind kind = origin_kind(origin != nullptr ? std::optional<std::string_view>(origin) : std::nullopt);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && g_ascii_strcasecmp(method, "OPTIONS") == 0) {
    // Other origins get no leave to send what a plain request cannot carry.
    if (kind == OriginKind::Local) {
      finish_preflight(request, allow_origin);
    } else {
      auto nothing = glib::adopt(g_bytes_new(nullptr, 0));
      finish_body(request, 403, "Forbidden", "text/plain", nothing.get(),
                  glib::own(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE)));
    }
    return;
  }
  // The key only ever exists in our own pages; their calls must carry it. Other
  // origins are judged by the permission tables alone, further down.
  {
    std::string key_header(kIpcKeyHeader);
    const char* key = headers != nullptr ? soup_message_headers_get_one(headers, key_header.c_str()) : nullptr;
    if (!ipc_key_accepted(kind, key != nullptr ? std::optional<std::string_view>(key) : std::nullopt,
                          backend->ipc_key())) {
      finish_ipc(request, allow_origin, false, "ipc request refused");
      return;
    }
  }
  if (method == nullptr || std::strcmp(method, "POST") != 0) {
    finish_ipc(request, allow_origin, false, "ipc calls are POST requests");
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  auto command = ipc_command_from_path(path != nullptr ? path : "");
  if (!command) {
    finish_ipc(request, allow_origin, false, "malformed command name");
    return;
  }
  Invocation invocation;
  invocation.command = std::move(*command);

  auto window = backend->window_for_view(webkit_uri_scheme_request_get_web_view(request));
  if (!window) {
    finish_ipc(request, allow_origin, false, "the calling window is unknown");
    return;
  }
  invocation.window = window->label();
  invocation.origin = kind;
  // A refused call is answered before a byte of its body is read.
  if (!backend->core().permits(invocation)) {
    finish_ipc(request, allow_origin, false, acl::refusal(invocation.command));
    return;
  }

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
  backend->core().handle_ipc(invocation, responder);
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
