// Shared by the shell and the bare web view. It reports "ready" as soon as its root is
// handed to the renderer, and, when the local-fixture flag is set, then times loops of
// trivial calls and of calls carrying a 1 MiB argument, and reports the numbers the
// same way.
//
// In the shell it talks through the page IPC object; in the bare program through the
// script message handlers "ready" and "echo", or fetch() to its "ipc" scheme. The shell
// also times a page command of its own command table, which the bare program has none of.

const WARMUP = 500;
const CALLS = 2000;
const BIG_WARMUP = 20;
const BIG_CALLS = 200;
// `plugin:app|version` ignores its arguments but the shell still parses them, so a
// large one measures carrying and reading it and nothing else.
const BIG_BYTES = 1 << 20;
// {"data":"…"} of exactly BIG_BYTES as JSON text.
const BIG_ARGS = { data: "0123456789abcdef".repeat(BIG_BYTES / 16).slice(0, BIG_BYTES - 11) };

// A page command that goes through the shell's router, decoder, body and answer, and
// changes nothing: the permission query reads whether the notification plugin is there
// and answers "granted", whatever `request` says; it runs on the main thread. Its
// decoder takes `request` and leaves every other member alone, so the 1 MiB variant
// carries a member it ignores, which the router still parses with the rest. (A command
// taking a text, such as the page's error report, would write every 1 MiB to the log.)
const COMMAND = "desktop_notification_permission";
const COMMAND_ARGS = { request: false };
// {"request":false,"data":"…"} of exactly BIG_BYTES as JSON text.
const COMMAND_BIG_ARGS = {
  request: false,
  data: BIG_ARGS.data.slice(0, BIG_BYTES - JSON.stringify({ request: false, data: "" }).length),
};

const shellIpc = window.__ORVEL_IPC__;
const handlers = window.webkit && window.webkit.messageHandlers;

function report(label) {
  if (shellIpc) return shellIpc.invoke("desktop_frontend_ready", { build: label });
  handlers.ready.postMessage(label);
  return Promise.resolve(null);
}

// What the shell's page object does per call, minus the key check and the router: the
// arguments are turned into JSON text on every call, as the shell's object does.
function bareFetchCall(args) {
  return fetch("ipc://localhost/" + encodeURIComponent("plugin:app|version"), {
    method: "POST",
    body: JSON.stringify(args),
    cache: "no-store",
    headers: { "Content-Type": "application/json", "X-Orvel-Ipc-Key": "0" },
  }).then((r) => r.text().then((t) => {
    if (r.status !== 200) throw new Error(t);
    return JSON.parse(t);
  }));
}

function versionCall(args) {
  if (shellIpc) return () => shellIpc.invoke("plugin:app|version", args);
  if (window.__BENCH_TRANSPORT__ === "fetch") return () => bareFetchCall(args);
  return () => handlers.echo.postMessage({ cmd: "plugin:app|version", args });
}

function commandCall(args) {
  return () => shellIpc.invoke(COMMAND, args);
}

// The smallest step performance.now() takes here; the engine coarsens it (to 1 ms in
// WebKitGTK), far above one call, so single calls cannot be timed directly.
function timerStep() {
  let step = Infinity;
  for (let i = 0; i < 20; ++i) {
    const a = performance.now();
    let b = a;
    while (b === a) b = performance.now();
    step = Math.min(step, b - a);
  }
  return step;
}

// Calls of performance.now() serve as the unit of a short wait: how many fit into one
// tick is counted exactly, edge to edge, whenever the clock is read that way.
function spin(calls) {
  let last = 0;
  for (let i = 0; i < calls; ++i) last = performance.now();
  return last;
}

function waitEdge() {
  const a = performance.now();
  let b = a;
  while (b === a) b = performance.now();
  return b;
}

// Waits for a tick, counts the clock reads of the whole next tick, and returns the edge
// that ends it with that count: the wait unit is taken fresh for every call, since the
// speed of the loop drifts with the machine's load.
function measuredEdge() {
  const a = waitEdge();
  let b = a;
  let reads = 0;
  while (b === a) {
    b = performance.now();
    ++reads;
  }
  return [b, reads];
}

// Known-phase sampling. Each call starts a known time x after a clock tick; the number
// of ticks it ends after tells, for that call, whether it took at least j·step − x.
// Phases spread over most of one tick give the survival function S(s) = P(time ≥ s)
// on a fine grid; made monotone (pool adjacent violators), its crossings are the
// quantiles. Calls whose wait already ran past the tick are redone.
// Calls made this way start from an idle moment, unlike the back-to-back loop of the mean.
async function phaseSampled(call, step, count) {
  const PHASES = 40;
  const span = 0.9 * step;
  for (let i = 0; i < 20; ++i) measuredEdge();  // warms the loops up
  const hits = new Map();  // threshold (µs) -> [calls at or above, calls]
  const order = [];
  for (let i = 0; i < count; ++i) order.push(i % PHASES);
  for (let i = order.length - 1; i > 0; --i) {
    const j = Math.floor(Math.random() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  let redone = 0;
  for (let i = 0; i < order.length; ++i) {
    const x = (order[i] / PHASES) * span;
    const [edge, reads] = measuredEdge();
    if (spin(Math.round((x / step) * reads)) > edge) {
      ++redone;
      --i;
      continue;
    }
    await call();
    const ticks = Math.round((performance.now() - edge) / step);
    // The call took at least ticks·step − x and less than (ticks+1)·step − x.
    for (let j = 1; j <= ticks + 1; ++j) {
      const key = Math.round((j * step - x) * 1000);
      let h = hits.get(key);
      if (!h) hits.set(key, (h = [0, 0]));
      h[1] += 1;
      if (j <= ticks) h[0] += 1;
    }
  }
  // Every call of a phase informs every threshold of that phase: those it did not reach
  // are simply not counted as reached.
  const keys = [...hits.keys()].sort((a, b) => a - b);
  const perPhase = count / PHASES;
  const blocks = keys.map((k) => {
    const h = hits.get(k);
    return { s: k, at: h[0], n: perPhase };
  });
  const pooled = [];
  for (const b of blocks) {
    pooled.push({ s0: b.s, s1: b.s, at: b.at, n: b.n });
    while (pooled.length > 1) {
      const q = pooled[pooled.length - 1];
      const p = pooled[pooled.length - 2];
      if (p.at / p.n >= q.at / q.n) break;
      pooled.splice(pooled.length - 2, 2, { s0: p.s0, s1: q.s1, at: p.at + q.at, n: p.n + q.n });
    }
  }
  const points = [{ s: 0, S: 1 }];
  for (const p of pooled) {
    points.push({ s: p.s0, S: p.at / p.n });
    if (p.s1 !== p.s0) points.push({ s: p.s1, S: p.at / p.n });
  }
  function quantileAt(q) {
    const target = 1 - q;
    for (let i = 1; i < points.length; ++i) {
      const a = points[i - 1];
      const b = points[i];
      if (b.S <= target) {
        if (a.S === b.S) return b.s;
        return a.s + ((a.S - target) / (a.S - b.S)) * (b.s - a.s);
      }
    }
    return points[points.length - 1].s;
  }
  return {
    median_us: Math.round(quantileAt(0.5)),
    p90_us: Math.round(quantileAt(0.9)),
    p99_us: Math.round(quantileAt(0.99)),
    redone,
  };
}

async function timeLoop(call, warmup, calls, step) {
  let answer;
  for (let i = 0; i < warmup; ++i) answer = await call();
  // Back to back, for the mean.
  const begin = performance.now();
  for (let i = 0; i < calls; ++i) await call();
  const total = performance.now() - begin;
  const sampled = await phaseSampled(call, step, calls);
  return { calls, answer, mean_us: Math.round((total / calls) * 10000) / 10, ...sampled };
}

async function roundTrips() {
  const step = timerStep();
  const small = await timeLoop(versionCall({}), WARMUP, CALLS, step);
  const big = await timeLoop(versionCall(BIG_ARGS), BIG_WARMUP, BIG_CALLS, step);
  big.body_bytes = JSON.stringify(BIG_ARGS).length;
  const out = { small, big, timer_step_us: Math.round(step * 1000) };
  if (shellIpc) {
    const commandSmall = await timeLoop(commandCall(COMMAND_ARGS), WARMUP, CALLS, step);
    const commandBig = await timeLoop(commandCall(COMMAND_BIG_ARGS), BIG_WARMUP, BIG_CALLS, step);
    commandSmall.body_bytes = JSON.stringify(COMMAND_ARGS).length;
    commandBig.body_bytes = JSON.stringify(COMMAND_BIG_ARGS).length;
    out.command = { name: COMMAND, small: commandSmall, big: commandBig };
  }
  return out;
}

async function main() {
  const root = document.getElementById("root");
  root.firstElementChild.removeAttribute("aria-busy");
  root.firstElementChild.textContent = "Orvel";
  await report("bench-ready");
  if (window.__QUORVEX_LOCAL_FIXTURE__ !== true) return;
  let label;
  try {
    label = "ipc " + JSON.stringify(await roundTrips());
  } catch (e) {
    label = "ipc-failed " + String(e && e.message !== undefined ? e.message : e);
  }
  await report(label);
}

main();
