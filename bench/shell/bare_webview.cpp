// The floor the shell is measured against: one GtkWindow with one WebKitWebView that
// serves the same embedded page through a custom scheme, and nothing else: no
// application object, no plugins, no managed state, no IPC router.
//
// The page tells it "ready" (and later its measurements) through the script message
// handler "ready"; the label goes to the file named by QUORVEX_DESKTOP_READY_FILE, the
// same way the shell reports it, so that the harness observes both programs alike.
//
//   bare_webview                    start-up and idle memory
//   bare_webview --ipc=message      plus the page's round-trip loop over a message handler with reply
//   bare_webview --ipc=fetch        plus the same loop over fetch() to an "ipc" custom scheme
//   bare_webview_shipped --bridge   the shipped page, with the least page-side object its
//                                   calls need (a message handler with reply); the
//                                   page's "desktop_frontend_ready" call is its ready report
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "asset_scheme.hpp"
#include "framework/assets.hpp"
#include "framework/context.hpp"
#include "framework/generated.hpp"

namespace {

struct Bare {
  framework::Config config;
  std::string version;
};

Bare* g_bare = nullptr;

// The least a fetch() transport can do: answer every call with the version, with the
// CORS headers the engine needs for a cross-scheme request.
void on_ipc(WebKitURISchemeRequest* request, gpointer) {
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = in != nullptr ? soup_message_headers_get_one(in, "Origin") : nullptr;
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin != nullptr ? origin : "*");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && g_ascii_strcasecmp(method, "OPTIONS") == 0) {
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type, X-Orvel-Ipc-Key");
    soup_message_headers_append(headers, "Access-Control-Max-Age", "600");
    GBytes* empty = g_bytes_new(nullptr, 0);
    bench::finish(request, 204, "No Content", "text/plain", empty, headers);
    g_bytes_unref(empty);
    return;
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    // Read in the shell's chunk size, and dropped: the floor keeps nothing of it.
    std::vector<char> buffer(64 * 1024);
    while (g_input_stream_read(body, buffer.data(), buffer.size(), nullptr, nullptr) > 0) {
    }
    g_object_unref(body);
  }
  std::string json = "\"" + g_bare->version + "\"";
  GBytes* bytes = g_bytes_new(json.data(), json.size());
  bench::finish(request, 200, "OK", "application/json", bytes, headers);
  g_bytes_unref(bytes);
}

void write_ready_file(const std::string& label) {
  const char* path = std::getenv("QUORVEX_DESKTOP_READY_FILE");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "wb")) {
    std::fwrite(label.data(), 1, label.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  write_ready_file(text != nullptr ? text : "ready");
  g_free(text);
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), g_bare->version.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Stands in for the shell's page object: every call goes to the message handler "ipc"
// with reply, whose promise is the answer; listen() resolves to a no-op unlisten.
constexpr const char* kBridgeScript = R"JS((function () {
  var post = window.webkit.messageHandlers.ipc.postMessage.bind(window.webkit.messageHandlers.ipc);
  function invoke(command, args) {
    return post({ command: command, args: args === undefined ? {} : args });
  }
  function listen(event) {
    return invoke("plugin:event|listen", { event: event }).then(function () {
      return function () { return Promise.resolve(); };
    });
  }
  window.__ORVEL_IPC__ = Object.freeze({ invoke: invoke, listen: listen });
})();)JS";

std::string member_text(JSCValue* object, const char* name) {
  std::string out;
  if (!jsc_value_is_object(object)) return out;
  JSCValue* member = jsc_value_object_get_property(object, name);
  if (jsc_value_is_string(member)) {
    char* text = jsc_value_to_string(member);
    out = text;
    g_free(text);
  }
  g_object_unref(member);
  return out;
}

gboolean on_bridge_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCContext* context = jsc_value_get_context(value);
  const std::string command = member_text(value, "command");
  JSCValue* answer = nullptr;
  if (command == "desktop_frontend_ready") {
    JSCValue* args = jsc_value_is_object(value) ? jsc_value_object_get_property(value, "args") : nullptr;
    std::string build = args != nullptr ? member_text(args, "build") : std::string();
    if (args != nullptr) g_object_unref(args);
    write_ready_file(build.empty() ? "ready" : build);
    answer = jsc_value_new_null(context);
  } else if (command == "plugin:app|version") {
    answer = jsc_value_new_string(context, g_bare->version.c_str());
  } else if (command == "plugin:event|listen") {
    answer = jsc_value_new_number(context, 1);
  } else {
    answer = jsc_value_new_null(context);
  }
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

gboolean on_terminate(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view ipc;
  bool bridge = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--ipc=message" || arg == "--ipc=fetch") {
      ipc = arg.substr(6);
    } else if (arg == "--bridge") {
      bridge = true;
    } else {
      std::fprintf(stderr, "usage: %s [--ipc=message|--ipc=fetch|--bridge]\n", argv[0]);
      return 2;
    }
  }
  auto config = framework::parse_config(generated::config_text());
  if (!config || config.value().windows.empty()) {
    std::fprintf(stderr, "the embedded configuration is unusable\n");
    return 1;
  }
  Bare bare{std::move(config.value()), {}};
  bare.version = bare.config.version;
  g_bare = &bare;

  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, on_terminate, nullptr);
  g_unix_signal_add(SIGINT, on_terminate, nullptr);

  WebKitWebContext* context = bench::new_asset_context(g_bare->config.csp);
  if (ipc == "fetch") {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc, nullptr, nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  if (bridge) {
    g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_bridge_call), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (!ipc.empty()) {
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    // The page runs its round-trip loop when this flag is true, as it does in the shell
    // when the shell is started with the local-fixture variable.
    std::string flags = "window.__QUORVEX_LOCAL_FIXTURE__ = true; window.__BENCH_TRANSPORT__ = \"";
    flags += ipc;
    flags += "\";";
    WebKitUserScript* script = webkit_user_script_new(flags.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  const auto& wc = bare.config.windows.front();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, ("orvel://localhost/" + wc.url).c_str());
  gtk_widget_show_all(window);

  gtk_main();
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}
