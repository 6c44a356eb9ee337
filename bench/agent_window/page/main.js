// The page both programs show. In the shell it times `capture_agent_window` from the call
// to the answer, then what a flood of captures does to the rest: small calls, timers and
// animation frames, each timed at idle and while captures run back to back. In the bare
// program it only tells the host that it is painted and how many captures to take, and
// the host times its own.
const CAPTURES = 50;
const WARMUP = 3;

// Fixed pseudo-random content, so that every run encodes the same picture.
let seed = 20240611;
function rand() {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return seed / 4294967296;
}

const SYMBOLS = ["螺纹钢", "热卷", "铁矿石", "焦炭", "焦煤", "沪铜", "沪铝", "沪锌", "沪镍", "沪金", "沪银", "原油",
  "燃油", "沥青", "橡胶", "纸浆", "豆粕", "豆油", "棕榈油", "玉米", "白糖", "棉花", "苹果", "甲醇", "PTA",
  "乙二醇", "聚丙烯", "塑料", "PVC", "纯碱", "玻璃", "尿素", "生猪", "鸡蛋", "花生", "红枣"];

function build() {
  const quotes = document.getElementById("quotes");
  for (const name of SYMBOLS) {
    const row = document.createElement("div");
    const change = (rand() - 0.5) * 6;
    row.innerHTML = `<span>${name}${2400 + Math.floor(rand() * 12)}</span>` +
      `<span class="${change >= 0 ? "up" : "down"}">${(1000 + rand() * 9000).toFixed(1)} ${change.toFixed(2)}%</span>`;
    quotes.appendChild(row);
  }

  const svg = document.getElementById("chart");
  const ns = "http://www.w3.org/2000/svg";
  let price = 3600;
  let parts = "";
  for (let i = 0; i < 290; ++i) {
    const open = price;
    price += (rand() - 0.5) * 40;
    const high = Math.max(open, price) + rand() * 15;
    const low = Math.min(open, price) - rand() * 15;
    const y = (v) => (560 - (v - 3300) * 0.9).toFixed(1);
    const x = 4 + i * 4;
    const color = price >= open ? "#e06c75" : "#98c379";
    parts += `<line x1="${x + 1.5}" x2="${x + 1.5}" y1="${y(high)}" y2="${y(low)}" stroke="${color}"/>`;
    parts += `<rect x="${x}" width="3" y="${y(Math.max(open, price))}" height="${Math.max(1, Math.abs(open - price) * 0.9).toFixed(1)}" fill="${color}"/>`;
  }
  for (let k = 0; k < 8; ++k) {
    parts += `<line x1="0" x2="1160" y1="${k * 70}" y2="${k * 70}" stroke="#1f2a38"/>`;
    parts += `<text x="1120" y="${k * 70 + 14}" fill="#8fa1b3" font-size="12">${(3920 - k * 78).toFixed(0)}</text>`;
  }
  const g = document.createElementNS(ns, "g");
  g.innerHTML = parts;
  svg.appendChild(g);

  const heads = ["合约", "方向", "开平", "委托价", "数量", "成交", "状态", "时间"];
  let html = "<table><tr>" + heads.map((h) => `<th>${h}</th>`).join("") + "</tr>";
  for (let r = 0; r < 14; ++r) {
    const name = SYMBOLS[Math.floor(rand() * SYMBOLS.length)];
    const cells = [name + "2410", rand() < 0.5 ? "买" : "卖", rand() < 0.5 ? "开仓" : "平仓",
      (1000 + rand() * 9000).toFixed(1), String(1 + Math.floor(rand() * 20)), String(Math.floor(rand() * 20)),
      rand() < 0.7 ? "全部成交" : "已撤单",
      `${10 + Math.floor(rand() * 5)}:${String(Math.floor(rand() * 60)).padStart(2, "0")}:${String(Math.floor(rand() * 60)).padStart(2, "0")}`];
    html += "<tr>" + cells.map((c) => `<td>${c}</td>`).join("") + "</tr>";
  }
  document.getElementById("orders").innerHTML = html + "</table>";
}

async function painted() {
  await document.fonts.ready;
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
}

function viewport() {
  return { w: innerWidth, h: innerHeight, dpr: devicePixelRatio };
}

// Width, height and byte count of a base64 PNG, read from its header.
function pngInfo(base64) {
  const bin = atob(base64);
  const be32 = (at) => ((bin.charCodeAt(at) << 24) | (bin.charCodeAt(at + 1) << 16) |
    (bin.charCodeAt(at + 2) << 8) | bin.charCodeAt(at + 3)) >>> 0;
  if (bin.charCodeAt(0) !== 0x89 || bin.slice(1, 4) !== "PNG") throw new Error("the answer is not a PNG");
  return { width: be32(16), height: be32(20), bytes: bin.length };
}

async function timeEach(count, call) {
  const out = [];
  for (let i = 0; i < count; ++i) {
    const t0 = performance.now();
    await call();
    out.push(performance.now() - t0);
  }
  return out;
}

// How long each of small calls, timers and animation frames is timed at idle and
// during a capture flood: some 30 captures' worth.
const PHASE_MS = 1000;

// Captures back to back until stopped, `parallel` of them in flight at any time; stop()
// resolves with how many were answered (a time-out counts: it is an answer too).
function captureFlood(ipc, parallel = 1) {
  let stopped = false;
  const loop = async () => {
    let taken = 0;
    while (!stopped) {
      await ipc.invoke("capture_agent_window", {}).catch(() => {});
      ++taken;
    }
    return taken;
  };
  const loops = Array.from({ length: parallel }, loop);
  return async () => {
    stopped = true;
    return (await Promise.all(loops)).reduce((a, b) => a + b, 0);
  };
}

async function smallCalls(ipc) {
  const samples = [];
  const begin = performance.now();
  let now = begin;
  while (now - begin < PHASE_MS) {
    await ipc.invoke("plugin:app|version", {});
    const then = now;
    now = performance.now();
    samples.push(now - then);
  }
  return { samples, mean: (now - begin) / samples.length };
}

// From setTimeout(…, 0) to its callback. Each timer is set from a message event rather
// than from the previous timer, so the engine's clamp of nested timers never applies.
function timerDelays() {
  return new Promise((resolve) => {
    const out = [];
    const begin = performance.now();
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      if (performance.now() - begin >= PHASE_MS) {
        channel.port1.close();
        resolve(out);
        return;
      }
      const t0 = performance.now();
      setTimeout(() => {
        out.push(performance.now() - t0);
        channel.port2.postMessage(0);
      }, 0);
    };
    channel.port2.postMessage(0);
  });
}

function frameIntervals() {
  return new Promise((resolve) => {
    const out = [];
    let first = null;
    let last = null;
    const tick = (t) => {
      if (last !== null) out.push(t - last);
      else first = t;
      last = t;
      if (t - first >= PHASE_MS) resolve(out);
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// How many captures the concurrent flood keeps in flight.
const PARALLEL = 64;

// Each probe once with nothing else going on, once while captures run back to back, and
// once while PARALLEL of them are in flight at any time.
async function idleAndFlooded(ipc, measure) {
  const idle = await measure();
  let stop = captureFlood(ipc);
  const flooded = await measure();
  const captures = await stop();
  stop = captureFlood(ipc, PARALLEL);
  const concurrent = await measure();
  const concurrentCaptures = await stop();
  return { idle, flooded, captures, concurrent, concurrentCaptures };
}

async function inShell(ipc) {
  const report = (text) => ipc.invoke("desktop_frontend_ready", { build: text });
  await report("capture-bench loading");
  try {
    let answer = null;
    await timeEach(WARMUP, async () => { answer = await ipc.invoke("capture_agent_window", {}); });
    const samples = await timeEach(CAPTURES, async () => { answer = await ipc.invoke("capture_agent_window", {}); });
    if (answer.mimeType !== "image/png") throw new Error("unexpected mime type " + answer.mimeType);
    const png = pngInfo(answer.data);
    // Parts of the gap, measured apart: a command that does nothing, and reading an
    // answer of the capture's size.
    const roundTrip = await timeEach(CAPTURES, () => ipc.invoke("plugin:app|version", {}));
    const text = JSON.stringify(answer);
    const parse = await timeEach(CAPTURES, async () => JSON.parse(text));
    const calls = await idleAndFlooded(ipc, () => smallCalls(ipc));
    const timers = await idleAndFlooded(ipc, timerDelays);
    const frames = await idleAndFlooded(ipc, frameIntervals);
    await report("capture-bench " + JSON.stringify({ samples, roundTrip, parse, png, viewport: viewport(),
                                                      calls, timers, frames }));
  } catch (e) {
    await report("capture-bench-error " + String(e && e.message !== undefined ? e.message : e));
  }
}

async function main() {
  build();
  await painted();
  const ipc = window.__ORVEL_IPC__;
  if (ipc) {
    await inShell(ipc);
  } else {
    window.webkit.messageHandlers.ready.postMessage(JSON.stringify({ captures: CAPTURES, warmup: WARMUP, viewport: viewport() }));
  }
}

main();
