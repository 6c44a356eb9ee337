/*
 * Supplies two page scripts as constant text. The error reporter forwards uncaught errors and
 * unhandled promise rejections through the page-side IPC object as desktop_frontend_error calls.
 * The cache reset runs only on the shell's asset origin. It disables service-worker registration,
 * unregisters existing workers and deletes every named cache once per session, then reloads if a
 * worker controlled the page. Both are views of static strings, so the text stays valid for the
 * program's whole run.
 */
#include "shell/app/init_script.hpp"

namespace shell {

namespace {

// The framework's page-side IPC object exists only in the shell's web views; anywhere
// else the reporter stays silent. Every event makes one call, never awaited.
constexpr std::string_view kErrorReporter = R"JS(
(function () {
  "use strict";
  var LIMIT = 4000;

  // The shell parses what it is sent strictly, and a lone surrogate is no text: the
  // whole report would be refused. So a cut never falls inside a surrogate pair, and
  // a lone half the page's own text carries becomes U+FFFD.
  function sendable(value) {
    var text = String(value);
    if (text.length > LIMIT) {
      var end = LIMIT;
      var last = text.charCodeAt(end - 1);
      if (last >= 0xD800 && last <= 0xDBFF) end -= 1;
      text = text.slice(0, end);
    }
    return text.replace(/[\uD800-\uDFFF]/gu, "\uFFFD");
  }

  function report(kind, message, detail) {
    try {
      var ipc = window.__ORVEL_IPC__;
      if (!ipc || typeof ipc.invoke !== "function") return;
      var text = sendable(message);
      var extra = sendable(detail || "");
      var pending = ipc.invoke("desktop_frontend_error", {
        error: { kind: kind, message: text, detail: extra }
      });
      if (pending && typeof pending.then === "function") {
        pending.then(undefined, function () {});
      }
    } catch (ignored) {
      // Reporting must never become a page error of its own.
    }
  }

  window.addEventListener("error", function (event) {
    try {
      var error = event.error;
      var message = event.message ? event.message : error;
      var detail = error && error.stack
        ? error.stack
        : (event.filename || "") + ":" + (event.lineno || 0);
      report("error", message, detail);
    } catch (ignored) {}
  });

  window.addEventListener("unhandledrejection", function (event) {
    try {
      var reason = event.reason;
      var message = reason && reason.message ? reason.message : reason;
      var detail = reason ? reason.stack : undefined;
      report("unhandledrejection", message, detail);
    } catch (ignored) {}
  });
})();
)JS";

// Runs only on the shell's asset origin, orvel://localhost: the host name alone would
// also match a development server on http://localhost in an ordinary browser, where the
// web application's own service worker is wanted. An exception from session storage is
// left to end the whole init script.
constexpr std::string_view kCacheReset = R"JS(
(function () {
  "use strict";
  var MARKER = "quorvex-desktop-cache-reset-v1";
  var place = window.location;
  if (place.hostname !== "localhost" || place.protocol !== "orvel:") return;

  var workers = navigator.serviceWorker;
  if (workers && typeof workers.register === "function") {
    try {
      Object.defineProperty(workers, "register", {
        configurable: true,
        writable: true,
        value: function register() {
          return Promise.reject(new Error("desktop_service_worker_disabled"));
        }
      });
    } catch (ignored) {}
  }

  var storage = window.sessionStorage;
  if (storage.getItem(MARKER) === "done") return;
  storage.setItem(MARKER, "running");

  var controlled = Boolean(workers && workers.controller);

  // Settles once every call has settled; a call that throws counts as settled too.
  function settleEach(items, call) {
    return Promise.allSettled(Array.prototype.map.call(items || [], function (item) {
      return new Promise(function (resolve) { resolve(call(item)); });
    }));
  }

  // Starts fetch() now; a failure to fetch yields an empty result.
  function fetchAll(fetch) {
    return new Promise(function (resolve) { resolve(fetch()); })
      .then(undefined, function () { return []; });
  }

  var unregistering = workers && typeof workers.getRegistrations === "function"
    ? fetchAll(function () { return workers.getRegistrations(); }).then(function (registrations) {
        return settleEach(registrations, function (registration) { return registration.unregister(); });
      })
    : Promise.resolve([]);

  var store = window.caches;
  var clearing = store && typeof store.keys === "function"
    ? fetchAll(function () { return store.keys(); }).then(function (names) {
        return settleEach(names, function (name) { return store.delete(name); });
      })
    : Promise.resolve([]);

  Promise.allSettled([unregistering, clearing]).then(function () {
    storage.setItem(MARKER, "done");
    if (controlled) window.location.reload();
  });
})();
)JS";

}  // namespace

// Each report is cut to 4000 UTF-16 units without splitting a surrogate pair, and lone surrogates
// become U+FFFD. For example, a 4001-unit message whose 4000th unit is a high surrogate is cut to
// 3999 units. Without a stack, the detail falls back to "file:line". A failed invoke gets a no-op
// rejection handler, so the report never becomes an unhandled rejection itself.
std::string_view error_reporter_script() { return kErrorReporter; }
// The marker becomes "running" before the asynchronous work and "done" only once both
// unregistering and clearing have settled. A page that unloads midway therefore runs the reset
// again on its next load in the same session. Registration is replaced before the marker check, so
// it stays disabled on every load, not just the first.
std::string_view cache_reset_script() { return kCacheReset; }

}  // namespace shell
