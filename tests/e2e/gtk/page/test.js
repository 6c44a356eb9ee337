// Drives one scenario of the backend demo and reports the outcome through "done".
"use strict";

var violations = [];
document.addEventListener("securitypolicyviolation", function (e) { violations.push(e.effectiveDirective); });
var frameReport = new Promise(function (resolve) {
  window.addEventListener("message", function (e) { if (e.data && "frameHasIpc" in e.data) resolve(e.data.frameHasIpc); });
});

var ipc = window.__ORVEL_IPC__;
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
async function until(pred, ms) {
  var end = Date.now() + ms;
  while (!pred() && Date.now() < end) await sleep(10);
  return pred();
}
async function outcome(promise) {
  try { return { ok: true, value: await promise }; } catch (e) { return { ok: false, error: e }; }
}
function same(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

async function basic(fail) {
  function check(cond, what) { if (!cond) fail.push(what); }

  check(location.protocol === "orvel:" && location.hostname === "localhost", "page origin " + location.href);
  check(window.inlineScriptRan === undefined, "inline script ran despite the policy");
  check(violations.some(function (d) { return d.indexOf("script-src") === 0; }), "no script-src violation: " + violations);
  check(window.__pluginOrder === "ab" && window.__pluginSawIpc === true, "plugin scripts: " + window.__pluginOrder + " " + window.__pluginSawIpc);
  check(await frameReport === false, "a sub-frame received the IPC object");

  // The object cannot be replaced or extended.
  try { window.__ORVEL_IPC__ = null; } catch (e) { /* strict mode throws */ }
  try { ipc.invoke = null; } catch (e) { /* frozen */ }
  check(window.__ORVEL_IPC__ === ipc && typeof ipc.invoke === "function" && Object.isFrozen(ipc), "IPC object replaceable");

  var args = { text: "中文 \u2028 \"quoted\" </script>", nested: [1, { b: null, c: true }], n: -1.5 };
  var r = await outcome(ipc.invoke("echo", args));
  check(r.ok && same(r.value, args), "echo: " + JSON.stringify(r));
  r = await outcome(ipc.invoke("echo"));
  check(r.ok && same(r.value, {}), "echo without arguments: " + JSON.stringify(r));
  var big = "x".repeat(1 << 20);
  r = await outcome(ipc.invoke("echo", { big: big }));
  check(r.ok && r.value.big === big, "large echo failed");
  r = await outcome(ipc.invoke("echo", { big: "y".repeat(64 * 1024 * 1024) }));
  check(!r.ok && r.error === "ipc payload too large", "oversized call: " + JSON.stringify(r).slice(0, 200));

  r = await outcome(ipc.invoke("async_echo", { v: 42 }));
  check(r.ok && same(r.value, { v: 42 }), "async echo: " + JSON.stringify(r));
  var many = [];
  for (var i = 0; i < 40; i++) many.push(ipc.invoke("async_echo", { v: i }));
  var all = await outcome(Promise.all(many));
  check(all.ok && all.value.every(function (v, i) { return v.v === i; }), "concurrent async calls: " + JSON.stringify(all).slice(0, 200));

  r = await outcome(ipc.invoke("fail", { message: "cloud_session_invalid" }));
  check(!r.ok && r.error === "cloud_session_invalid", "sync rejection: " + JSON.stringify(r));
  r = await outcome(ipc.invoke("async_fail", { message: "下载失败" }));
  check(!r.ok && r.error === "下载失败", "async rejection: " + JSON.stringify(r));
  r = await outcome(ipc.invoke("no_such_command"));
  check(!r.ok && typeof r.error === "string" && r.error.length > 0, "unknown command: " + JSON.stringify(r));
  r = await outcome(ipc.invoke("drop"));
  check(!r.ok && typeof r.error === "string", "dropped answer: " + JSON.stringify(r));
  r = await outcome(ipc.invoke("plugin:event|listen", { nope: 1 }));
  check(!r.ok && typeof r.error === "string", "malformed framework arguments: " + JSON.stringify(r));

  r = await outcome(ipc.invoke("whoami"));
  check(r.ok && r.value.window === "main" && r.value.origin === "local", "whoami: " + JSON.stringify(r));

  r = await outcome(ipc.invoke("set_feature", { id: "MediaCaptureRequiresSecureConnection" }));
  check(r.ok, "known feature: " + JSON.stringify(r));
  r = await outcome(ipc.invoke("set_feature", { id: "NoSuchFeatureAnywhere" }));
  check(!r.ok && r.error.indexOf("NoSuchFeatureAnywhere") >= 0, "unknown feature: " + JSON.stringify(r));

  var width = innerWidth;
  r = await outcome(ipc.invoke("plugin:webview|set_webview_zoom", { value: 2 }));
  await until(function () { return innerWidth < width * 0.75; }, 2000);
  check(r.ok && innerWidth < width * 0.75, "zoom: " + JSON.stringify(r) + " width " + width + " -> " + innerWidth);
  await ipc.invoke("plugin:webview|set_webview_zoom", { value: 1 });
  r = await outcome(ipc.invoke("plugin:webview|set_webview_zoom", { value: -1 }));
  check(!r.ok, "negative zoom accepted");

  // The window reports its state, and its focus and page loads reached the hooks.
  var state = null;
  for (var tries = 0; tries < 100; tries++) {
    state = await ipc.invoke("window_state");
    if (state.loads.length >= 2 && state.events.length >= 1) break;
    await sleep(30);
  }
  check(state.focused && state.visible && !state.fullscreen && state.events[0] === "main focused" &&
        same(state.loads, ["main started orvel://localhost/index.html", "main finished orvel://localhost/index.html"]),
        "window state: " + JSON.stringify(state));
  var shot = await outcome(ipc.invoke("snapshot"));
  var expectedHeight = Math.round(innerHeight * 320 / innerWidth);
  check(shot.ok && shot.value.ok && shot.value.png && shot.value.width === 320 &&
        Math.abs(shot.value.height - expectedHeight) <= 1, "snapshot: " + JSON.stringify(shot) + " expected height " + expectedHeight);

  // Without the launch key the endpoint answers nothing but a refusal.
  var raw = await fetch("ipc://localhost/whoami", { method: "POST", body: "{}" });
  check(raw.status !== 200, "keyless call answered " + raw.status);

  // Events reach listeners of that event only, and stop after unlisten.
  var got = [], other = [];
  var unlisten = await ipc.listen("ping", function (e) { got.push(e); });
  await ipc.listen("pong", function (e) { other.push(e); });
  // "__proto__" must arrive as data, the separators as characters.
  var payload = JSON.parse('{"__proto__": {"p": 1}, "list": [1, 2], "text": "a\u2028b\u2029c"}');
  await ipc.invoke("emit", { event: "ping", payload: payload });
  await ipc.invoke("emit_to", { label: "main", event: "ping", payload: "second" });
  await until(function () { return got.length >= 2; }, 3000);
  check(got.length === 2 && got[0].event === "ping" && typeof got[0].id === "number" && same(got[0].payload, payload) &&
        got[1].payload === "second", "events: " + JSON.stringify(got));
  check(other.length === 0, "an event reached another event's listener");
  r = await outcome(ipc.invoke("emit_to", { label: "nope", event: "ping", payload: 1 }));
  check(!r.ok, "emit_to an unknown window succeeded");
  await unlisten();
  await ipc.invoke("emit", { event: "ping", payload: 3 });
  await ipc.invoke("emit", { event: "pong", payload: 4 });
  await until(function () { return other.length >= 1; }, 3000);
  check(got.length === 2 && other.length === 1, "after unlisten: " + got.length + " " + other.length);

  await hookedGlobals(fail);
}

// A page script that replaces, after start, everything a bridge might call on the way
// to an answer must see nothing of the answers: each hook reports what passes through it.
async function hookedGlobals(fail) {
  var secret = "e2e-answer-" + String(Math.random()).slice(2);
  var saw = [];
  function note(where, value) {
    var text = value;
    try { if (typeof text !== "string") text = JSON.stringify(text); } catch (e) { return; }
    if (typeof text === "string" && text.indexOf(secret) >= 0 && saw.indexOf(where) < 0) saw.push(where);
  }
  var saved = [];
  function hook(object, name, make) {
    var original = object[name];
    saved.push([object, name, original]);
    object[name] = make(original);
  }
  var then = Promise.prototype.then;
  function watchPromise(where, promise) {
    if (promise instanceof Promise) Reflect.apply(then, promise, [function (v) { note(where, v); }, function () {}]);
    return promise;
  }
  hook(window, "fetch", function (original) {
    return function () {
      for (var i = 0; i < arguments.length; i++) note("fetch", arguments[i]);
      return watchPromise("fetch", Reflect.apply(original, this, arguments));
    };
  });
  ["text", "json", "arrayBuffer", "blob", "formData"].forEach(function (name) {
    hook(Response.prototype, name, function (original) {
      return function () { return watchPromise("Response." + name, Reflect.apply(original, this, arguments)); };
    });
  });
  hook(JSON, "parse", function (original) {
    return function (text) { note("JSON.parse", text); return Reflect.apply(original, this, arguments); };
  });
  hook(Promise.prototype, "then", function (original) {
    return function (onValue, onError) {
      var seen = function (v) { note("then", v); return typeof onValue === "function" ? onValue(v) : v; };
      return Reflect.apply(original, this, [seen, onError]);
    };
  });
  ["call", "apply"].forEach(function (name) {
    hook(Function.prototype, name, function (original) {
      return function () {
        for (var i = 0; i < arguments.length; i++) note("Function." + name, arguments[i]);
        return Reflect.apply(original, this, arguments);
      };
    });
  });
  // A listener of its own for every entry of the bridge's listener table.
  hook(Map.prototype, "forEach", function (original) {
    return function (each) {
      var map = this;
      return Reflect.apply(original, map, [function (entry, key) {
        var spy = entry && typeof entry.handler === "function"
          ? { event: entry.event, handler: function (e) { note("Map.forEach", e); return entry.handler(e); } }
          : entry;
        return each(spy, key, map);
      }]);
    };
  });

  var got = [];
  try {
    var answer = await outcome(ipc.invoke("echo", { said: secret }));
    var refusal = await outcome(ipc.invoke("fail", { message: secret }));
    await ipc.listen("hooked", function (e) { got.push(e.payload); });
    await ipc.invoke("emit", { event: "hooked", payload: secret });
    await until(function () { return got.length >= 1; }, 3000);
  } finally {
    for (var i = saved.length - 1; i >= 0; i--) saved[i][0][saved[i][1]] = saved[i][2];
  }
  if (!(answer.ok && answer.value.said === secret)) fail.push("echo under hooks: " + JSON.stringify(answer));
  if (!(!refusal.ok && refusal.error === secret)) fail.push("rejection under hooks: " + JSON.stringify(refusal));
  if (got[0] !== secret) fail.push("event under hooks: " + JSON.stringify(got));
  if (saw.length > 0) fail.push("a page's hooks saw the answers: " + saw.join(", "));
}

async function throttle(fail) {
  var ticks = 0;
  setInterval(function () { ticks++; }, 10);
  await sleep(200);
  await ipc.invoke("hide");
  if ((await ipc.invoke("window_state")).visible) fail.push("a hidden window reports itself visible");
  var hidden = await until(function () { return document.visibilityState === "hidden"; }, 3000);
  var t0 = performance.now(), c0 = ticks;
  await sleep(2000);
  var seconds = (performance.now() - t0) / 1000, count = ticks - c0;
  var stillHidden = document.visibilityState === "hidden";
  await ipc.invoke("show");
  var rate = count / seconds;
  await ipc.invoke("note", { text: "hidden timer rate " + rate.toFixed(1) + "/s over " + seconds.toFixed(2) + " s" });
  if (!hidden || !stillHidden) fail.push("the page never became hidden");
  return rate;
}

async function main() {
  var scenario = await ipc.invoke("scenario");
  var fail = [];
  var extra = {};
  if (scenario === "basic") await basic(fail);
  else if (scenario === "throttle") extra.rate = await throttle(fail);
  else if (scenario === "remote") {
    var url = await ipc.invoke("remote_url");
    await ipc.invoke("whoami");
    location.href = url;
    return;
  } else if (scenario === "navigate_away") {
    // The answer arrives after the calling document is gone.
    await ipc.listen("slow-started", function () { location.href = "/frame.html"; });
    ipc.invoke("slow").catch(function () {});
    return;
  } else if (scenario === "single" || scenario === "events") {
    await ipc.invoke("ready");
    return;
  }
  await ipc.invoke("done", Object.assign({ ok: fail.length === 0, detail: fail.join("; ") }, extra));
}

window.addEventListener("load", function () {
  main().catch(function (e) {
    ipc.invoke("done", { ok: false, detail: "exception: " + (e && e.stack ? e.stack : String(e)) });
  });
});
