#include "framework/gtk/page_bridge.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "framework/json.hpp"
#include "glib/unique_ptr.hpp"

namespace framework::gtk {

namespace {

// Line and paragraph separators end a statement in older script grammars; JSON lets
// them stand raw inside strings, so they are escaped before the text becomes code.
std::string escape_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The page-side object. It runs before any script of the page and keeps its own
// references to everything it calls on the way to an answer, methods uncurried so that
// nothing is looked up on an object at call time: a page that later replaces fetch,
// Response.prototype.text, JSON.parse, Promise.prototype.then, Function.prototype.call,
// Map.prototype.forEach or the timers sees neither the key nor the answers. What no
// script can hide from the page it runs in: the engine asks every object a promise
// settles with for "then", so a getter the page puts on Object.prototype is shown the
// fetch's Response and the answer handed to the caller (never the key).
// The @NAME@ markers are filled in from the constants of page_bridge.hpp.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  var KEY = "@KEY@";
  // uncurry(f)(self, a, b) calls f on self with a and b, through bound functions only.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var fetchFn = window.fetch.bind(window);
  var responseText = uncurry(Response.prototype.text);
  var responseStatus = uncurry(Object.getOwnPropertyDescriptor(Response.prototype, "status").get);
  var then = uncurry(Promise.prototype.then);
  var mapSet = uncurry(Map.prototype.set);
  var mapDelete = uncurry(Map.prototype.delete);
  var mapForEach = uncurry(Map.prototype.forEach);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var later = window.setTimeout.bind(window);
  var encode = encodeURIComponent;
  var create = Object.create;
  var P = Promise;
  var handlers = new Map();

  function text(e) {
    try { return String(e); } catch (_) { return "ipc error"; }
  }

  function refused(reason) {
    return new P(function (_, reject) { reject(reason); });
  }

  // Every step settles the caller's promise itself: a handler that returned a promise
  // would have the engine call its then, which the page may have replaced.
  function invoke(command, args) {
    return new P(function (resolve, reject) {
      if (typeof command !== "string") return reject("the command name must be a string");
      if (args === undefined) args = {};
      var body;
      try { body = stringify(args); } catch (e) { return reject(text(e)); }
      if (body === undefined) return reject("the arguments cannot be sent as JSON");
      // Objects without a prototype: the engine reads every option it knows from them,
      // and a getter the page defines on Object.prototype would otherwise be asked for
      // the absent ones (such as "signal") with the options, and the key, at hand.
      var headers = create(null);
      headers["Content-Type"] = "application/json";
      headers["@KEY_HEADER@"] = KEY;
      var init = create(null);
      init.method = "POST";
      init.body = body;
      init.cache = "no-store";
      init.headers = headers;
      function failed(e) { reject("ipc transport failed: " + text(e)); }
      then(fetchFn("@IPC_ORIGIN@/" + encode(command), init), function (r) {
        // A throw in here would reach no one and leave the call unsettled.
        try {
          var status = responseStatus(r);
          then(responseText(r), function (t) {
            if (status !== 200) return reject(t);
            var value;
            try { value = parse(t); } catch (e) { return reject("malformed answer: " + text(e)); }
            resolve(value);
          }, failed);
        } catch (e) {
          failed(e);
        }
      }, failed);
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return refused("listen needs a handler function");
    return new P(function (resolve, reject) {
      then(invoke("plugin:event|listen", { event: event }), function (id) {
        mapSet(handlers, id, { event: event, handler: handler });
        resolve(function unlisten() {
          if (!mapDelete(handlers, id)) return new P(function (done) { done(); });
          return invoke("plugin:event|unlisten", { event: event, id: id });
        });
      }, reject);
    });
  }

  // The payload arrives as JSON text and is parsed here, so that it is read as data
  // exactly as JSON.parse reads it (an object literal would treat "__proto__" apart).
  function dispatch(event, payloadText) {
    var payload;
    try { payload = parse(payloadText); } catch (e) { return; }
    mapForEach(handlers, function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        // Surface the listener's fault as an uncaught error of the page, not of ours.
        later(function () { throw e; }, 0);
      }
    });
  }

  var api = {};
  Object.defineProperties(api, {
    invoke: { value: Object.freeze(invoke), enumerable: true },
    listen: { value: Object.freeze(listen), enumerable: true },
    __dispatch: { value: Object.freeze(dispatch) }
  });
  Object.defineProperty(window, "@GLOBAL@", {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace

OriginKind origin_kind(std::optional<std::string_view> origin_header) {
  return origin_header && *origin_header == kAssetOrigin ? OriginKind::Local : OriginKind::Remote;
}

std::string ipc_page_script(std::string_view key) {
  // Every value is plain ASCII without quotes or backslashes (the key is hex), so it
  // stands inside a string literal as it is.
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"@KEY@", key},
      {"@IPC_ORIGIN@", kIpcOrigin},
      {"@KEY_HEADER@", kIpcKeyHeader},
      {"@GLOBAL@", kPageGlobal},
  };
  std::string out;
  out.reserve(kScript.size() + key.size());
  std::size_t pos = 0;
  while (pos < kScript.size()) {
    auto at = kScript.find('@', pos);
    if (at == std::string_view::npos) break;
    out += kScript.substr(pos, at - pos);
    pos = at;
    for (const auto& [marker, value] : fills) {
      if (kScript.substr(at, marker.size()) == marker) {
        out += value;
        pos = at + marker.size();
        break;
      }
    }
    if (pos == at) {
      out += '@';
      ++pos;
    }
  }
  out += kScript.substr(std::min(pos, kScript.size()));
  return out;
}

std::optional<std::string> event_dispatch_script(std::string_view event, std::string_view payload_json) {
  if (!Json::accept(payload_json)) return std::nullopt;
  std::string global = "window." + std::string(kPageGlobal);
  std::string script = global + "&&" + global + ".__dispatch(";
  script += escape_separators(dump_lossy(Json(std::string(event))));
  script += ",";
  script += escape_separators(dump_lossy(Json(std::string(payload_json))));
  script += ");";
  return script;
}

std::string random_ipc_key() {
  std::array<unsigned char, 32> bytes{};
  if (getentropy(bytes.data(), bytes.size()) != 0) {
    // Without a key every page could call the shell; refusing to start is the only safe answer.
    std::fputs("no randomness for the IPC key\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  explicit_bzero(bytes.data(), bytes.size());
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  // Every byte is looked at whatever the first difference, so the time taken does not
  // tell a caller how much of a guess was right.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::optional<std::string> ipc_command_from_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  // The engine hands the path over as a C string: it ends at the first NUL.
  const std::string raw(path.substr(0, path.find('\0')));
  const glib::UniquePtr<char> decoded(g_uri_unescape_string(raw.c_str(), nullptr));
  if (!decoded) return std::nullopt;
  std::optional<std::string> command;
  if (*decoded != '\0') command.emplace(decoded.get());
  return command;
}

std::span<char> CappedBody::room(std::size_t piece) {
  if (over_cap()) return {};
  const std::size_t want = std::min(piece, cap_ + 1 - used_);
  // Doubling keeps the copies few; the cap bounds it however the pieces fall.
  if (buffer_.size() < used_ + want) {
    buffer_.resize(std::max(used_ + want, std::min(2 * buffer_.size(), cap_ + 1)));
  }
  return {buffer_.data() + used_, want};
}

void CappedBody::commit(std::size_t n) { used_ += std::min(n, buffer_.size() - used_); }

std::string CappedBody::take() && {
  buffer_.resize(used_);
  return std::move(buffer_);
}

bool ipc_key_accepted(OriginKind kind, std::optional<std::string_view> key_header, std::string_view launch_key) {
  if (kind != OriginKind::Local) return true;
  return key_header.has_value() && same_secret(*key_header, launch_key);
}

}  // namespace framework::gtk
