#include "shell/ipc/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace shell {

using framework::AppHandle;
using framework::err;
using framework::Invocation;
using framework::Json;
using framework::Responder;
using framework::Result;

namespace {

constexpr std::string_view kFrontendErrorShape = "struct FrontendError";

std::string kind_name(const Json& v) {
  if (v.is_number_float()) return "floating-point number";
  if (v.is_number_integer()) return "integer";
  return v.type_name();
}

std::string backticked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

const Json* member(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string missing(std::string_view key) { return "missing required key " + backticked(key); }

// A JSON integer that is not negative ("-0" is zero); floats never count, even 1.0.
std::optional<std::uint64_t> as_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Result<std::string> take_text(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr) return err(argument_error(command, key, missing(key)));
  if (!v->is_string()) return err(argument_error(command, key, "invalid type: " + kind_name(*v) + ", expected a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> take_optional_text(const Json& args, std::string_view command,
                                                      std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) {
    return err(argument_error(command, key, "invalid type: " + kind_name(*v) + ", expected a string or null"));
  }
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<std::uint64_t>> take_optional_count(const Json& args, std::string_view command,
                                                         std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  if (auto n = as_count(*v)) return std::optional<std::uint64_t>{*n};
  if (v->is_number_integer()) {
    return err(argument_error(command, key,
                              "invalid value: " + v->dump() + ", expected a non-negative integer or null"));
  }
  return err(argument_error(command, key,
                            "invalid type: " + kind_name(*v) + ", expected a non-negative integer or null"));
}

Result<bool> take_flag(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr) return err(argument_error(command, key, missing(key)));
  if (!v->is_boolean()) return err(argument_error(command, key, "invalid type: " + kind_name(*v) + ", expected a boolean"));
  return v->get<bool>();
}

Result<std::vector<std::uint8_t>> take_bytes(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr) return err(argument_error(command, key, missing(key)));
  if (!v->is_array()) {
    return err(argument_error(command, key,
                              "invalid type: " + kind_name(*v) + ", expected an array of integers 0 to 255"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    auto n = as_count(e);
    if (!n || *n > 255) {
      std::string what = e.is_number_integer() ? "invalid value: " + e.dump() : "invalid type: " + kind_name(e);
      return err(argument_error(command, key,
                                what + " at index " + std::to_string(i) + ", expected an integer 0 to 255"));
    }
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

// The object form names its members; the array form gives them in the order kind,
// message, detail. A member given twice never gets here: the payload parser refuses it.
Result<FrontendError> take_frontend_error(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = member(args, key);
  if (v == nullptr) return err(argument_error(command, key, missing(key)));
  static constexpr std::array<std::string_view, 3> fields = {"kind", "message", "detail"};
  std::array<std::string, 3> values;
  if (v->is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Json* f = member(*v, fields[i]);
      if (f == nullptr) {
        return err(argument_error(command, key,
                                  "missing field " + backticked(fields[i]) + " of " + std::string(kFrontendErrorShape)));
      }
      if (!f->is_string()) {
        return err(argument_error(command, key,
                                  "invalid type: " + kind_name(*f) + ", expected a string for field " +
                                      backticked(fields[i]) + " of " + std::string(kFrontendErrorShape)));
      }
      values[i] = f->get<std::string>();
    }
  } else if (v->is_array()) {
    if (v->size() != fields.size()) {
      return err(argument_error(command, key,
                                "invalid length " + std::to_string(v->size()) + ", expected " +
                                    std::string(kFrontendErrorShape) + " with 3 elements"));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Json& f = (*v)[i];
      if (!f.is_string()) {
        return err(argument_error(command, key,
                                  "invalid type: " + kind_name(f) + ", expected a string for element " +
                                      std::to_string(i) + " of " + std::string(kFrontendErrorShape)));
      }
      values[i] = f.get<std::string>();
    }
  } else {
    return err(argument_error(command, key,
                              "invalid type: " + kind_name(*v) + ", expected " + std::string(kFrontendErrorShape)));
  }
  return FrontendError{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

// ------------------------------------------------------------ framework-supplied values

Result<framework::Window> take_window(const AppHandle& app, const Invocation& inv) {
  auto w = app.get_window(inv.window);
  if (!w) return err(argument_error(inv.command, "window", "no window labelled " + backticked(inv.window)));
  return *w;
}

template <class T>
Result<T*> take_state(const AppHandle& app, std::string_view command, std::string_view key, std::string_view type) {
  T* s = app.try_state<T>();
  if (s == nullptr) return err(argument_error(command, key, "state " + std::string(type) + " is not managed"));
  return s;
}

// ------------------------------------------------------------------------ answering

void answer(const Responder& r, const JsonAnswer& result) {
  if (result) {
    r.resolve(*result);
  } else {
    r.reject(result.error());
  }
}

void answer(const Responder& r, const RecordAnswer& result) {
  if (result) {
    r.resolve(*result);
  } else {
    r.reject(result.error());
  }
}

// A success leaves the call unanswered: the application is restarting.
void answer(const Responder& r, const Result<void>& result) {
  if (result) {
    r.abandon();
  } else {
    r.reject(result.error());
  }
}

// Runs a body and answers with its result. A body that is not bound yet is reported
// as unavailable; an exception escaping a body rejects the call instead of ending the
// main loop or a runtime worker.
template <class Body, class... Args>
void run_body(const Responder& r, std::string_view command, const Body& body, Args&&... args) {
  if (!body) {
    r.reject(not_available_error(command));
    return;
  }
  try {
    answer(r, body(std::forward<Args>(args)...));
  } catch (const std::exception& e) {
    r.reject(std::string(command) + " failed: " + e.what());
  } catch (...) {
    r.reject(std::string(command) + " failed");
  }
}

// Hands the call to the runtime; `work` takes the arguments and runs the body there.
template <class Work>
void spawn_command(const AppHandle& app, Responder responder, Work work) {
  app.runtime().spawn([work = std::move(work), responder = std::move(responder)]() mutable {
    try {
      work(responder);
    } catch (...) {
      responder.reject("the command failed unexpectedly");
    }
  });
}

#define ORVEL_TAKE(var, expr)           \
  auto var##_taken = (expr);            \
  if (!var##_taken) {                   \
    r.reject(var##_taken.error());      \
    return;                             \
  }                                     \
  auto& var = *var##_taken

using Handler = void (*)(const CommandBodies&, const AppHandle&, const Invocation&, const Responder&);

// ------------------------------------------------------------------- the 18 commands

void agent_connection_info(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  (void)args;
  run_body(r, inv.command, b.agent_connection_info, app);
}

void load_cloud_connection(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  (void)args;
  run_body(r, inv.command, b.load_cloud_connection, app);
}

void save_cloud_connection(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  ORVEL_TAKE(a, decode_save_cloud_connection(args));
  run_body(r, inv.command, b.save_cloud_connection, app, a.url, a.token);
}

void clear_cloud_connection(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  (void)args;
  run_body(r, inv.command, b.clear_cloud_connection, app);
}

void open_external_url(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  ORVEL_TAKE(a, decode_open_external_url(args));
  run_body(r, inv.command, b.open_external_url, app, a.url);
}

void desktop_frontend_error(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  ORVEL_TAKE(a, decode_desktop_frontend_error(args));
  run_body(r, inv.command, b.desktop_frontend_error, app, a.error);
}

void desktop_frontend_log(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  ORVEL_TAKE(a, decode_desktop_frontend_log(args));
  run_body(r, inv.command, b.desktop_frontend_log, app, a.max_bytes);
}

void desktop_notify(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  ORVEL_TAKE(a, decode_desktop_notify(args));
  run_body(r, inv.command, b.desktop_notify, app, a.title, a.body);
}

void desktop_notification_permission(const CommandBodies& b, const AppHandle& app, const Invocation& inv,
                                     const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  ORVEL_TAKE(a, decode_desktop_notification_permission(args));
  run_body(r, inv.command, b.desktop_notification_permission, app, a.request);
}

void desktop_frontend_ready(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  ORVEL_TAKE(state, (take_state<DesktopUpdateState>(app, inv.command, "state", "DesktopUpdateState")));
  ORVEL_TAKE(a, decode_desktop_frontend_ready(args));
  run_body(r, inv.command, b.desktop_frontend_ready, *state, a.build);
}

void cancel_desktop_update(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  (void)args;
  ORVEL_TAKE(state, (take_state<DesktopUpdateState>(app, inv.command, "state", "DesktopUpdateState")));
  run_body(r, inv.command, b.cancel_desktop_update, *state);
}

void desktop_save_text_file(const CommandBodies& b, const AppHandle& app, const Invocation& inv,
                            const Responder& responder) {
  spawn_command(app, responder, [body = b.desktop_save_text_file, app, inv](const Responder& r) {
    ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
    ORVEL_TAKE(a, decode_desktop_save_text_file(args));
    run_body(r, inv.command, body, app, a.default_name, a.contents);
  });
}

void capture_agent_window(const CommandBodies& b, const AppHandle& app, const Invocation& inv,
                          const Responder& responder) {
  spawn_command(app, responder, [body = b.capture_agent_window, app, inv](const Responder& r) {
    ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
    (void)args;
    ORVEL_TAKE(window, take_window(app, inv));
    run_body(r, inv.command, body, window);
  });
}

void check_desktop_update(const CommandBodies& b, const AppHandle& app, const Invocation& inv,
                          const Responder& responder) {
  spawn_command(app, responder, [body = b.check_desktop_update, app, inv](const Responder& r) {
    ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
    (void)args;
    run_body(r, inv.command, body, app);
  });
}

void install_desktop_update(const CommandBodies& b, const AppHandle& app, const Invocation& inv,
                            const Responder& responder) {
  spawn_command(app, responder, [body = b.install_desktop_update, app, inv](const Responder& r) {
    ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
    ORVEL_TAKE(a, decode_install_desktop_update(args));
    ORVEL_TAKE(state, (take_state<DesktopUpdateState>(app, inv.command, "state", "DesktopUpdateState")));
    ORVEL_TAKE(gate, (take_state<DesktopInstallGate>(app, inv.command, "installGate", "DesktopInstallGate")));
    run_body(r, inv.command, body, app, a.expected_version, *state, *gate);
  });
}

void xiaomi_remote_connect(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  (void)args;
  ORVEL_TAKE(window, take_window(app, inv));
  run_body(r, inv.command, b.xiaomi_remote_connect, app, window);
}

void xiaomi_remote_disconnect(const CommandBodies& b, const AppHandle& app, const Invocation& inv,
                              const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  (void)args;
  ORVEL_TAKE(window, take_window(app, inv));
  run_body(r, inv.command, b.xiaomi_remote_disconnect, window);
}

void xiaomi_remote_write(const CommandBodies& b, const AppHandle& app, const Invocation& inv, const Responder& r) {
  ORVEL_TAKE(args, parse_arguments(inv.command, inv.payload));
  ORVEL_TAKE(window, take_window(app, inv));
  ORVEL_TAKE(a, decode_xiaomi_remote_write(args));
  run_body(r, inv.command, b.xiaomi_remote_write, window, a.bytes);
}

#undef ORVEL_TAKE

struct Route {
  std::string_view name;
  Handler handler;
};

constexpr std::array<Route, 18> kRoutes = {{
    {"agent_connection_info", agent_connection_info},
    {"load_cloud_connection", load_cloud_connection},
    {"save_cloud_connection", save_cloud_connection},
    {"clear_cloud_connection", clear_cloud_connection},
    {"open_external_url", open_external_url},
    {"desktop_frontend_error", desktop_frontend_error},
    {"desktop_frontend_log", desktop_frontend_log},
    {"desktop_notify", desktop_notify},
    {"desktop_notification_permission", desktop_notification_permission},
    {"desktop_frontend_ready", desktop_frontend_ready},
    {"cancel_desktop_update", cancel_desktop_update},
    {"desktop_save_text_file", desktop_save_text_file},
    {"capture_agent_window", capture_agent_window},
    {"check_desktop_update", check_desktop_update},
    {"install_desktop_update", install_desktop_update},
    {"xiaomi_remote_connect", xiaomi_remote_connect},
    {"xiaomi_remote_disconnect", xiaomi_remote_disconnect},
    {"xiaomi_remote_write", xiaomi_remote_write},
}};

constexpr bool routes_match_table() {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (kRoutes[i].name != kPageCommands[i]) return false;
  }
  return true;
}
static_assert(routes_match_table(), "every page command needs its route, in table order");

Handler find_route(std::string_view name) {
  for (const auto& route : kRoutes) {
    if (route.name == name) return route.handler;
  }
  return nullptr;
}

}  // namespace

bool is_page_command(std::string_view name) { return find_route(name) != nullptr; }

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args " + backticked(key) + " for command " + backticked(command) + ": " + std::string(reason);
}

Result<Json> parse_arguments(std::string_view command, std::string_view payload) {
  const std::string prefix = "invalid args for command " + backticked(command) + ": ";
  if (payload.size() > framework::kMaxIpcPayload) {
    return err(prefix + "the arguments exceed " + std::to_string(framework::kMaxIpcPayload) + " bytes");
  }
  auto doc = framework::strict_parse(payload.empty() ? std::string_view("{}") : payload);
  if (!doc) {
    return err(prefix + "not well-formed JSON (malformed text, invalid UTF-8, a member given twice, or nested too deeply)");
  }
  if (!doc->is_object()) return err(prefix + "invalid type: " + kind_name(*doc) + ", expected a JSON object");
  return std::move(*doc);
}

Result<SaveCloudConnectionArgs> decode_save_cloud_connection(const Json& args) {
  constexpr std::string_view c = "save_cloud_connection";
  auto url = take_text(args, c, "url");
  if (!url) return err(url.error());
  auto token = take_text(args, c, "token");
  if (!token) return err(token.error());
  return SaveCloudConnectionArgs{std::move(*url), std::move(*token)};
}

Result<OpenExternalUrlArgs> decode_open_external_url(const Json& args) {
  auto url = take_text(args, "open_external_url", "url");
  if (!url) return err(url.error());
  return OpenExternalUrlArgs{std::move(*url)};
}

Result<FrontendErrorArgs> decode_desktop_frontend_error(const Json& args) {
  auto error = take_frontend_error(args, "desktop_frontend_error", "error");
  if (!error) return err(error.error());
  return FrontendErrorArgs{std::move(*error)};
}

Result<FrontendLogArgs> decode_desktop_frontend_log(const Json& args) {
  auto max_bytes = take_optional_count(args, "desktop_frontend_log", "maxBytes");
  if (!max_bytes) return err(max_bytes.error());
  return FrontendLogArgs{*max_bytes};
}

Result<NotifyArgs> decode_desktop_notify(const Json& args) {
  constexpr std::string_view c = "desktop_notify";
  auto title = take_text(args, c, "title");
  if (!title) return err(title.error());
  auto body = take_optional_text(args, c, "body");
  if (!body) return err(body.error());
  return NotifyArgs{std::move(*title), std::move(*body)};
}

Result<NotificationPermissionArgs> decode_desktop_notification_permission(const Json& args) {
  auto request = take_flag(args, "desktop_notification_permission", "request");
  if (!request) return err(request.error());
  return NotificationPermissionArgs{*request};
}

Result<FrontendReadyArgs> decode_desktop_frontend_ready(const Json& args) {
  auto build = take_optional_text(args, "desktop_frontend_ready", "build");
  if (!build) return err(build.error());
  return FrontendReadyArgs{std::move(*build)};
}

Result<SaveTextFileArgs> decode_desktop_save_text_file(const Json& args) {
  constexpr std::string_view c = "desktop_save_text_file";
  auto name = take_text(args, c, "defaultName");
  if (!name) return err(name.error());
  auto contents = take_text(args, c, "contents");
  if (!contents) return err(contents.error());
  return SaveTextFileArgs{std::move(*name), std::move(*contents)};
}

Result<InstallUpdateArgs> decode_install_desktop_update(const Json& args) {
  auto version = take_text(args, "install_desktop_update", "expectedVersion");
  if (!version) return err(version.error());
  return InstallUpdateArgs{std::move(*version)};
}

Result<RemoteWriteArgs> decode_xiaomi_remote_write(const Json& args) {
  auto bytes = take_bytes(args, "xiaomi_remote_write", "bytes");
  if (!bytes) return err(bytes.error());
  return RemoteWriteArgs{std::move(*bytes)};
}

bool invoke_handler(const AppHandle& app, const Invocation& invocation, Responder responder) {
  static const CommandBodies bodies = default_command_bodies();
  return invoke_handler(bodies, app, invocation, std::move(responder));
}

bool invoke_handler(const CommandBodies& bodies, const AppHandle& app, const Invocation& invocation,
                    Responder responder) {
  Handler handler = find_route(invocation.command);
  if (handler == nullptr) return false;
  handler(bodies, app, invocation, responder);
  return true;
}

}  // namespace shell
