// A tiny application on the GTK backend, driven by the page in ./page. The scenario comes
// from ORVEL_DEMO_SCENARIO; the outcome is a line "RESULT ok" or "RESULT fail: …" on
// standard output and the exit code (0 when the page reported success).
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/acl/acl.hpp"
#include "framework/app.hpp"
#include "framework/backend/backend.hpp"
#include "framework/generated.hpp"
#include "framework/gtk/gtk_backend.hpp"

using namespace framework;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::vector<std::uint8_t> compressed_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "missing page file " << path << "\n";
    std::exit(2);
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data())) {
    std::cerr << "cannot compress " << path << "\n";
    std::exit(2);
  }
  out.resize(size);
  return out;
}

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the driver reads it while we run
}

// This process's resident memory and its peak since start (or since the last reset), KiB.
struct Memory {
  long rss_kib = 0;
  long peak_kib = 0;
};

Memory memory_now() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.peak_kib = std::atol(line.c_str() + 6);
  }
  return m;
}

// Starts the peak over from the present resident size.
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Every command a page could know of: each plugin's commands in the permission data, as
// pages name them, and the application's own page commands.
std::vector<std::string> every_command() {
  std::ifstream in(ORVEL_PLUGIN_PERMISSIONS);
  auto doc = Json::parse(in, nullptr, false);
  if (!doc.is_object()) {
    std::cerr << "cannot read " << ORVEL_PLUGIN_PERMISSIONS << "\n";
    std::exit(2);
  }
  std::vector<std::string> out;
  for (const auto& [manifest, plugin] : doc.items()) {
    const std::string name = manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
    for (const auto& command : plugin.value("commands", Json::array())) {
      out.push_back("plugin:" + name + "|" + command.get<std::string>());
    }
  }
  for (const char* command :
       {"agent_connection_info", "load_cloud_connection", "save_cloud_connection", "clear_cloud_connection",
        "open_external_url", "desktop_frontend_error", "desktop_frontend_log", "desktop_frontend_ready",
        "desktop_notify", "desktop_notification_permission", "desktop_save_text_file", "capture_agent_window",
        "check_desktop_update", "install_desktop_update", "cancel_desktop_update", "xiaomi_remote_connect",
        "xiaomi_remote_disconnect", "xiaomi_remote_write"}) {
    out.emplace_back(command);
  }
  return out;
}

// The page of another origin. It looks for the page object and its key everywhere a
// page can: globals, the source text of every function it can reach, and getters on the
// prototypes the fetch options and headers would consult. Then it calls every command
// it could know of, and posts a large body, built from one repeated piece, to the IPC
// scheme. @COMMANDS@ becomes the list of commands.
constexpr const char* kRemotePage = R"(<!doctype html><meta charset="utf-8"><script>
"use strict";
var COMMANDS = @COMMANDS@;
var KEY_SHAPES = [/[0-9a-f]{64}/i, /ipc-key/i, /__ORVEL_IPC__/];
var r = { hasIpc: typeof window.__ORVEL_IPC__ !== "undefined", globals: [], seen: [], exposed: [], looked: 0,
          wrong: [] };
Object.getOwnPropertyNames(window).forEach(function (n) { if (/orvel|ipc/i.test(n)) r.globals.push(n); });

var toSource = Function.prototype.toString;
var visited = new Set();
function inspect(where, text) {
  r.looked++;
  KEY_SHAPES.forEach(function (shape) { if (shape.test(text)) r.exposed.push(where + " " + shape); });
}
// Reads descriptors only, so no getter of the engine runs; functions are read as source.
function sweep(owner, path, depth) {
  if (owner === null || (typeof owner !== "object" && typeof owner !== "function") || visited.has(owner)) return;
  visited.add(owner);
  var names;
  try { names = Object.getOwnPropertyNames(owner); } catch (e) { return; }
  names.forEach(function (n) {
    var d;
    try { d = Object.getOwnPropertyDescriptor(owner, n); } catch (e) { return; }
    if (!d) return;
    [d.value, d.get, d.set].forEach(function (v) {
      if (typeof v === "function") {
        try { inspect(path + n, toSource.call(v)); } catch (e) { r.exposed.push(path + n + " unreadable"); }
        if (depth > 0) {
          sweep(v, path + n + ".", depth - 1);
          sweep(v.prototype, path + n + ".prototype.", depth - 1);
        }
      } else if (typeof v === "string") {
        inspect(path + n, v);
      } else if (depth > 0 && v && typeof v === "object" && v !== window) {
        sweep(v, path + n + ".", depth - 1);
      }
    });
  });
  sweep(Object.getPrototypeOf(owner), path + "__proto__.", depth);
}
sweep(window, "window.", 2);

["signal", "headers", "method", "body", "X-Orvel-Ipc-Key"].forEach(function (name) {
  Object.defineProperty(Object.prototype, name, { configurable: true, get: function () {
    try { r.seen.push(name + ":" + JSON.stringify(this)); } catch (e) { r.seen.push(name); }
    return undefined;
  } });
});

function call(command, body) {
  return fetch("ipc://localhost/" + encodeURIComponent(command), { method: "POST", body: body })
    .then(function (resp) { return resp.text().then(function (t) { return [resp.status, t]; }); },
          function (e) { return ["rejected", String(e)]; });
}

fetch("ipc://localhost/whoami", { method: "POST", body: "{}" })
  .then(function (resp) { r.plain = resp.status; return resp.text(); }, function (e) { r.plain = String(e); })
  .then(function (t) { r.plainText = t; })
  .then(function () {
    return fetch("ipc://localhost/whoami", { method: "POST", body: "{}", headers: { "X-Orvel-Ipc-Key": "00" } });
  })
  .then(function (resp) { r.keyed = resp.status; }, function (e) { r.keyed = "refused"; })
  .then(function () {
    ["signal", "headers", "method", "body", "X-Orvel-Ipc-Key"].forEach(function (n) { delete Object.prototype[n]; });
    return Promise.all(COMMANDS.map(function (command) {
      return call(command, "{}").then(function (answer) {
        if (answer[0] !== 400 || answer[1] !== "Command " + command + " not allowed by ACL") {
          r.wrong.push(command + " " + answer[0] + " " + answer[1]);
        }
      });
    }));
  })
  .then(function () {
    r.called = COMMANDS.length;
    return fetch("/before-post", { method: "POST", body: "" });
  })
  .then(function () {
    // A blob reaches the native side as a reference that only reading the body resolves,
    // so the memory check below sees whether the body is read before the refusal.
    var piece = new Uint8Array(1 << 20);
    var pieces = [];
    for (var i = 0; i < 256; i++) pieces.push(piece);
    return call("agent_connection_info", new Blob(pieces));
  })
  .then(function (answer) {
    r.large = answer;
    return fetch("/report", { method: "POST", body: JSON.stringify(r) });
  });
</script>)";

}  // namespace

int main() {
  const std::string scenario = env("ORVEL_DEMO_SCENARIO");
  const std::string page_dir = ORVEL_DEMO_PAGE_DIR;

  static const char* kKeys[] = {"/index.html", "/test.js", "/frame.html", "/frame.js"};
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<AssetEntry> entries;
  for (const char* key : kKeys) streams.push_back(compressed_file(page_dir + key));
  for (std::size_t i = 0; i < streams.size(); ++i) entries.push_back({kKeys[i], streams[i]});
  AssetTable assets(entries, {}, {});

  Context context;
  context.config.product_name = "Backend demo";
  context.config.version = "0.1.0";
  context.config.identifier = "org.orvel.BackendDemo";
  WindowConfig main_window;
  main_window.title = "Orvel demo";
  main_window.width = 800;
  main_window.height = 700;
  main_window.min_width = 360;
  main_window.min_height = 640;
  main_window.background_throttling = env("ORVEL_DEMO_THROTTLING") == "1";
  context.config.windows.push_back(main_window);
  context.config.csp = "default-src 'self'; connect-src ipc: http://127.0.0.1:*; script-src 'self'";
  context.assets = &assets;
  context.acl = &generated::acl_tables();
  static std::vector<std::uint8_t> icon(16 * 16 * 4, 0x80);
  context.default_window_icon = IconView{16, 16, icon};

  // The remote scenario: a page of another origin, which reports what it saw back here.
  httplib::Server server;
  std::thread server_thread;
  int port = 0;
  std::atomic<int> whoami_calls{0};
  std::atomic<int> remote_calls{0};  // calls of any name that reached the handler from it
  std::mutex remote_mutex;
  std::condition_variable remote_cv;
  bool remote_done = false;
  std::string remote_report;
  Memory before_post;
  Memory after_post;
  bool peak_reset = false;
  const std::vector<std::string> commands = every_command();
  if (scenario == "remote") {
    std::string page = kRemotePage;
    page.replace(page.find("@COMMANDS@"), 10, Json(commands).dump());
    server.Get("/", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    server.Post("/before-post", [&](const httplib::Request&, httplib::Response& res) {
      // The peak is measured from here on: whatever the engine or the handler holds of
      // the large body shows in it, even if it is freed by the time of the report.
      std::lock_guard lock(remote_mutex);
      peak_reset = reset_peak_memory();
      before_post = memory_now();
      res.set_content("ok", "text/plain");
    });
    server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(remote_mutex);
        after_post = memory_now();
        remote_report = req.body;
        remote_done = true;
      }
      remote_cv.notify_all();
      res.set_content("ok", "text/plain");
    });
    server.set_keep_alive_max_count(1);  // stop() would otherwise wait out idle connections
    port = server.bind_to_any_port("127.0.0.1");
    server_thread = std::thread([&] { server.listen_after_bind(); });
  }

  Builder builder;
  builder.plugin(PluginBuilder("order-a")
                     .js_init_script("window.__pluginSawIpc = typeof window.__ORVEL_IPC__ === 'object';"
                                     "window.__pluginOrder = 'a';")
                     .build());
  Plugin second = PluginBuilder("order-b").js_init_script("window.__pluginOrder += 'b';").build();
  second.second_instance = [](const AppHandle&, std::vector<std::string> argv, std::string cwd) {
    say("SECOND argv=" + Json(argv).dump() + " cwd=" + cwd);
  };
  builder.plugin(std::move(second));

  if (scenario == "setup_fail") {
    builder.setup([](const AppHandle&) -> base::Result<void> { return base::err("setup went wrong: 托盘"); });
  } else {
    builder.setup([&scenario](const AppHandle& app) -> base::Result<void> {
      // Nothing in these scenarios may take long; a hang is a failure.
      app.runtime().after(std::chrono::seconds(scenario == "remote" ? 50 : 25), [app] {
        say("RESULT fail: timed out");
        app.exit(3);
      });
      return {};
    });
  }

  std::vector<std::string> window_events;  // main thread only
  builder.on_window_event([&](const AppHandle&, const Window& w, const WindowEvent& ev) {
    if (ev.kind == WindowEvent::Kind::Focused)
      window_events.push_back(w.label() + (ev.focused ? " focused" : " blurred"));
    if (scenario != "events") return;
    if (ev.kind == WindowEvent::Kind::Resized) {
      say("WINDOW " + w.label() + " resized " + std::to_string(ev.width) + "x" + std::to_string(ev.height));
    } else if (ev.kind == WindowEvent::Kind::ThemeChanged) {
      say("WINDOW " + w.label() + " theme " + (ev.theme == WindowEvent::Theme::Dark ? "dark" : "light"));
    }
  });
  std::vector<std::string> page_loads;  // main thread only
  builder.on_page_load([&](const AppHandle&, const Window& w, const PageLoadEvent& ev) {
    page_loads.push_back(w.label() + (ev.kind == PageLoadEvent::Kind::Started ? " started " : " finished ") + ev.url);
  });

  builder.invoke_handler([&](const AppHandle& app, const Invocation& inv, Responder responder) -> bool {
    const auto& c = inv.command;
    if (inv.origin != OriginKind::Local) ++remote_calls;
    auto args = OrderedJson::parse(inv.payload.empty() ? "{}" : inv.payload, nullptr, false);
    if (c == "scenario") {
      responder.resolve(Json(scenario));
    } else if (c == "echo") {
      responder.resolve_json_text(inv.payload);
    } else if (c == "async_echo") {
      app.runtime().spawn([responder, payload = inv.payload] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        responder.resolve_json_text(payload);
      });
    } else if (c == "slow") {
      app.emit("slow-started", "null");
      app.runtime().spawn([responder, app] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        responder.resolve(Json("late"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        say("RESULT ok");
        app.exit(0);
      });
    } else if (c == "fail") {
      responder.reject(args.value("message", ""));
    } else if (c == "async_fail") {
      app.runtime().spawn([responder, message = args.value("message", "")] { responder.reject(message); });
    } else if (c == "drop") {
      // Answered by nobody: the framework must still settle the call.
    } else if (c == "whoami") {
      ++whoami_calls;
      responder.resolve(Json{{"window", inv.window}, {"origin", inv.origin == OriginKind::Local ? "local" : "remote"}});
    } else if (c == "emit") {
      app.emit(args.value("event", ""), args["payload"].dump());
      responder.resolve(Json(nullptr));
    } else if (c == "emit_to") {
      auto r = app.emit_to(args.value("label", ""), args.value("event", ""), args["payload"].dump());
      r ? responder.resolve(Json(nullptr)) : responder.reject(r.error());
    } else if (c == "hide" || c == "show") {
      auto w = app.get_window("main");
      if (w) c == "hide" ? w->hide() : w->show();
      responder.resolve(Json(nullptr));
    } else if (c == "set_feature") {
      auto w = app.get_window(inv.window);
      base::Result<void> outcome = base::err("no window");
      if (w) {
        auto ran =
            w->with_webview([&](NativeWebView& view) { outcome = view.set_feature(args.value("id", ""), false); });
        if (!ran) outcome = ran;
      }
      outcome ? responder.resolve(Json(nullptr)) : responder.reject(outcome.error());
    } else if (c == "snapshot") {
      auto w = app.get_window(inv.window);
      auto ran = w ? w->with_webview([responder](NativeWebView& view) {
        view.take_snapshot(320, [responder](SnapshotResult shot) {
          const auto& png = shot.png;
          bool signature = png.size() > 24 && png[0] == 0x89 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G';
          auto be32 = [&](std::size_t at) {
            return signature ? (std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 |
                                std::uint32_t(png[at + 2]) << 8 | png[at + 3])
                             : 0u;
          };
          responder.resolve(Json{{"ok", shot.status == SnapshotResult::Status::Ok},
                                 {"png", signature},
                                 {"width", be32(16)},
                                 {"height", be32(20)}});
        });
      })
                   : base::Result<void>(base::err("no window"));
      if (!ran) responder.reject(ran.error());
    } else if (c == "window_state") {
      auto w = app.get_window("main");
      responder.resolve(Json{{"focused", w && w->is_focused()},
                             {"visible", w && w->is_visible()},
                             {"fullscreen", w && w->is_fullscreen()},
                             {"events", window_events},
                             {"loads", page_loads}});
    } else if (c == "remote_url") {
      responder.resolve(Json("http://127.0.0.1:" + std::to_string(port) + "/"));
    } else if (c == "note") {
      say("NOTE " + args.value("text", ""));
      responder.resolve(Json(nullptr));
    } else if (c == "ready") {
      say("READY");
      responder.resolve(Json(nullptr));
    } else if (c == "done") {
      bool ok = args.value("ok", false);
      say(ok ? "RESULT ok" : "RESULT fail: " + args.value("detail", ""));
      responder.resolve(Json(nullptr));
      app.exit(ok ? 0 : 1);
    } else {
      return false;
    }
    return true;
  });

  auto built = builder.build(std::move(context), gtk::make_backend());
  if (!built) {
    std::cerr << built.error() << "\n";
    return 2;
  }
  App app = std::move(built.value());

  std::thread remote_watch;
  if (scenario == "remote") {
    auto handle = app.handle();
    remote_watch = std::thread([&, handle] {
      std::string report;
      Memory before, after;
      bool reset = false;
      {
        std::unique_lock lock(remote_mutex);
        if (!remote_cv.wait_for(lock, std::chrono::seconds(45), [&] { return remote_done; })) return;
        report = remote_report;
        before = before_post;
        after = after_post;
        reset = peak_reset;
      }
      auto r = Json::parse(report, nullptr, false);
      std::vector<std::string> faults;
      auto check = [&](bool ok, const std::string& what) {
        if (!ok) faults.push_back(what);
      };
      // The remote page has no page object and finds no key; its plain call gets the
      // permission refusal without reaching the handler (only the own page's one call
      // did), and a call with a made-up key is refused as well (by the engine when it asks
      // leave to send the header, which is not given, or by the permission tables).
      const std::string refusal = framework::acl::refusal("whoami");
      check(r.is_object(), "no report");
      if (r.is_object()) {
        check(!r.value("hasIpc", true) && r["globals"] == Json::array(), "page object or globals visible");
        check(r["exposed"] == Json::array() && r.value("looked", 0) > 1000,
              "key-shaped text found or nothing looked at");
        check(r["plain"] == Json(400) && r["plainText"] == Json(refusal), "plain call not refused");
        check(r["keyed"] == Json("refused") || r["keyed"] == Json(400), "keyed call not refused");
        // The getters saw the page's own options only: the one key there is its own "00".
        for (const auto& seen : r.value("seen", Json::array())) {
          const std::string s = seen.is_string() ? seen.get<std::string>() : std::string();
          check(s.find("Ipc-Key") == std::string::npos || s.find("\"00\"") != std::string::npos, "getter saw " + s);
        }
        // Every command it could know of is refused by the permission tables.
        check(r.value("called", 0) == static_cast<int>(commands.size()) && r["wrong"] == Json::array(),
              "commands not all refused");
        check(r["large"] == Json::array({400, framework::acl::refusal("agent_connection_info")}),
              "large body not refused");
      }
      check(whoami_calls.load() == 1 && remote_calls.load() == 0, "the handler ran for the remote page");
      // The large body was refused without being held here: the peak memory from just
      // before it to the report stays within a few MiB of where it started.
      constexpr long kSlackKiB = 16 * 1024;
      const long peak_growth = after.peak_kib - (reset ? before.rss_kib : before.peak_kib);
      check(before.rss_kib > 0 && peak_growth <= kSlackKiB && after.rss_kib - before.rss_kib <= kSlackKiB,
            "memory grew by " + std::to_string(peak_growth) + " KiB at peak");
      say("NOTE remote memory before " + std::to_string(before.rss_kib) + " KiB, after " +
          std::to_string(after.rss_kib) + " KiB, peak growth " + std::to_string(peak_growth) + " KiB" +
          (reset ? "" : " (peak not reset)"));
      std::string detail;
      for (const auto& f : faults) detail += f + "; ";
      say(faults.empty()
              ? "RESULT ok"
              : "RESULT fail: " + detail + "remote report " + report + " whoami calls " +
                    std::to_string(whoami_calls.load()) + " remote calls " + std::to_string(remote_calls.load()));
      handle.exit(faults.empty() ? 0 : 1);
    });
  }

  int code = app.run([&](const AppHandle&, const RunEvent& ev) {
    if (ev.kind != RunEvent::Kind::Reopen) return;
    say(std::string("REOPEN ") + (ev.has_visible_windows ? "visible" : "hidden"));
    // Next the desktop's colour scheme turns dark, through the toolkit's own settings.
    if (scenario == "events")
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  });
  if (scenario == "remote") {
    server.stop();
    server_thread.join();
    remote_watch.join();
  }
  return code;
}
