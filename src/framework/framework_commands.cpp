// The framework's own commands ("plugin:event|listen", "plugin:app|version", ...) and the
// routing of every "plugin:" command to them or to the plugin that registered it.
#include "framework/backend/core.hpp"

#include <mutex>
#include <unordered_map>

namespace framework::detail {

namespace {

// Framework commands get their arguments parsed once, as one JSON object.
using FrameworkCommand = void (*)(AppCore&, const Invocation&, const Json& args, const Responder&);

// listen and unlisten share argument checking; listeners are kept per calling window label, and
// ids come from one counter across all windows, so the first listen anywhere gets 1 and the next
// 2.
void event_listen_or_unlisten(AppCore& core, const Invocation& inv, const Json& args, const Responder& responder,
                              bool listen) {
  auto parsed = listen_arguments(args, listen);
  if (!parsed) {
    responder.reject(parsed.error());
    return;
  }
  std::lock_guard lock(core.listeners_mutex);
  // operator[] creates an empty entry for a window on first use, unlisten included.
  auto& mine = core.listeners[inv.window];
  if (listen) {
    auto id = core.next_listener_id++;
    mine.emplace(id, std::move(parsed->event));
    responder.resolve(Json(id));
    return;
  }
  // An id that was never registered, or already removed, erases nothing and still resolves with
  // null.
  mine.erase(*parsed->id);
  responder.resolve(Json(nullptr));
}

// Success becomes a null result, failure a rejection with the error text.
void answer(const Responder& responder, const base::Result<void>& result) {
  result ? responder.resolve(Json(nullptr)) : responder.reject(result.error());
}

const std::unordered_map<std::string_view, FrameworkCommand>& framework_commands() {
  // Keyed by the full command name; built once on first use, and the string_view keys point at
  // literals.
  static const std::unordered_map<std::string_view, FrameworkCommand> table{
      {"plugin:event|listen",
       [](AppCore& core, const Invocation& inv, const Json& args, const Responder& responder) {
         event_listen_or_unlisten(core, inv, args, responder, true);
       }},
      {"plugin:event|unlisten",
       [](AppCore& core, const Invocation& inv, const Json& args, const Responder& responder) {
         event_listen_or_unlisten(core, inv, args, responder, false);
       }},
      {"plugin:app|version",
       [](AppCore& core, const Invocation&, const Json&, const Responder& responder) {
         responder.resolve(Json(core.context.package.version.to_string()));
       }},
      {"plugin:webview|set_webview_zoom",
       [](AppCore& core, const Invocation& inv, const Json& args, const Responder& responder) {
         auto v = args.find("value");
         if (v == args.end() || !v->is_number()) {
           responder.reject("invalid args `value` for command set_webview_zoom: expected a number");
           return;
         }
         // Looks up the calling window by its label; one that closed meanwhile gives "window not
         // found".
         auto w = core.handle().get_window(inv.window);
         if (!w) return responder.reject("window not found");
         // A backend without zoom returns an error, which becomes the rejection.
         answer(responder, AppCore::backend_of(*w).set_zoom(v->get<double>()));
       }},
      {"plugin:window|start_dragging",
       [](AppCore& core, const Invocation& inv, const Json&, const Responder& responder) {
         auto w = core.handle().get_window(inv.window);
         if (!w) return responder.reject("window not found");
         answer(responder, AppCore::backend_of(*w).start_dragging());
       }},
  };
  return table;
}

}  // namespace

std::optional<PluginCommandName> split_plugin_command(std::string_view name) {
  auto bar = name.find('|');
  // For example, "plugin:fs|read" gives plugin "fs" and command "read"; "plugin:fs" without a bar
  // gives nullopt.
  if (!name.starts_with(kPluginPrefix) || bar == std::string_view::npos) return std::nullopt;
  return PluginCommandName{name.substr(kPluginPrefix.size(), bar - kPluginPrefix.size()), name.substr(bar + 1)};
}

base::Result<Json> framework_command_arguments(std::string_view payload, std::string_view command) {
  // An empty payload counts as {}; arrays, scalars and unparsable text are rejected.
  auto args = strict_parse(payload.empty() ? std::string_view("{}") : payload);
  if (!args || !args->is_object())
    return base::err("invalid args for command " + std::string(command) + ": expected a JSON object");
  return std::move(*args);
}

base::Result<ListenArguments> listen_arguments(const Json& args, bool listen) {
  std::string_view command = listen ? "listen" : "unlisten";
  auto ev = args.find("event");
  if (ev == args.end() || !ev->is_string()) {
    return base::err("invalid args `event` for command " + std::string(command) + ": expected a string");
  }
  ListenArguments out{ev->get<std::string>(), std::nullopt};
  if (listen) return out;
  auto id = args.find("id");
  // is_number_unsigned rejects negative and fractional ids, e.g. -1 or 1.5.
  if (id == args.end() || !id->is_number_unsigned()) {
    return base::err("invalid args `id` for command unlisten: expected a non-negative integer");
  }
  out.id = id->get<std::uint64_t>();
  return out;
}

bool AppCore::handle_framework_command(const Invocation& inv, const Responder& responder) {
  std::string_view name = inv.command;
  const auto parts = split_plugin_command(name);
  if (!parts) return false;
  std::string command(parts->command);
  // Arguments are parsed before the lookup, so plugin commands also get a non-object payload
  // rejected here; returning true keeps the caller from rejecting a second time.
  auto args = framework_command_arguments(inv.payload, command);
  if (!args) {
    responder.reject(args.error());
    return true;
  }
  const auto& builtin = framework_commands();
  // Built-ins are matched first by full name, so a plugin named "event" cannot replace listen.
  if (auto it = builtin.find(name); it != builtin.end()) {
    it->second(*this, inv, *args, responder);
    return true;
  }
  for (auto& p : plugins) {
    // The first plugin with a matching name and a command handler gets the call, along with the
    // command without its prefix; its false makes the caller reject the command as unimplemented.
    if (p.name == parts->plugin && p.command) return p.command(handle(), command, inv, responder);
  }
  return false;
}

}  // namespace framework::detail
