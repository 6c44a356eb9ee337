// Stand-in page of the desktop shell: shows the shell's own functions and reports ready.
import { getVersion } from "./app-Lm3pQ8sA.js";
import { setZoom } from "./webview-Tz6hN1dF.js";

const BUILD = "stand-in-1.9.8";
const LOG_TAIL_BYTES = 204800;
const REMOTE_LOG_LINES = 20;

const ipc = window.__ORVEL_IPC__;
const inShell = Boolean(ipc && typeof ipc.invoke === "function");

function invoke(command, args = {}) {
  if (!inShell) return Promise.reject("当前不在桌面客户端中运行");
  return ipc.invoke(command, args);
}

function listen(event, handler) {
  if (!inShell || typeof ipc.listen !== "function") return Promise.resolve(() => {});
  return ipc.listen(event, handler);
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

// Builds an element; text always goes in as text, never as markup.
function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") el.className = value;
    else if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (value === true) el.setAttribute(key, "");
    else if (value !== false && value != null) el.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child == null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

function statusLine() {
  const el = h("p", { class: "ov-status", role: "status" });
  return {
    el,
    info(text) {
      el.className = "ov-status";
      el.textContent = text;
    },
    error(error) {
      el.className = "ov-status ov-status-error";
      el.textContent = `错误：${errorText(error)}`;
    },
  };
}

function card(title, ...body) {
  return h("section", { class: "ov-card" }, h("h2", {}, title), ...body);
}

function formatBytes(n) {
  if (!Number.isFinite(n)) return "—";
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// ---------------------------------------------------------------------------- version

function versionCard() {
  const shellVersion = h("dd", {}, "—");
  const pageVersion = h("dd", {}, "—");
  const status = statusLine();
  getVersion().then(
    (v) => (shellVersion.textContent = String(v)),
    (e) => (inShell ? status.error(e) : (shellVersion.textContent = "不可用")),
  );
  // The shell's policy admits connections to its IPC transport and remote endpoints, not to
  // the page's own origin, so the build identity file is read only in a browser.
  if (inShell) {
    pageVersion.textContent = "内置页面";
  } else {
    fetch("/version.json", { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : Promise.reject(`HTTP ${r.status}`)))
      .then((v) => {
        const live = v.liveTrading === "disabled" ? "实盘交易已关闭" : "实盘状态未知";
        pageVersion.textContent = `${v.version} · ${v.commit} · ${live}`;
      })
      .catch((e) => status.error(e));
  }
  return card(
    "版本",
    h("dl", { class: "ov-facts" }, h("dt", {}, "客户端"), shellVersion, h("dt", {}, "页面"), pageVersion,
      h("dt", {}, "构建"), h("dd", {}, BUILD)),
    status.el,
  );
}

// ----------------------------------------------------------------------------- update

const STAGES = { downloading: "下载中", installing: "安装中" };

function updateCard() {
  const status = statusLine();
  const progress = h("progress", { class: "ov-progress", max: "100", value: "0", hidden: true });
  const progressText = h("p", { class: "ov-muted" });
  const notes = h("p", { class: "ov-notes" });
  let found = null;

  const checkButton = h("button", { type: "button", onclick: check }, "检查更新");
  const installButton = h("button", { type: "button", class: "ov-primary", disabled: true, onclick: install }, "安装更新");
  const cancelButton = h("button", { type: "button", disabled: true, onclick: cancel }, "取消");

  async function check() {
    checkButton.disabled = true;
    status.info("正在检查更新…");
    try {
      const result = await invoke("check_desktop_update");
      found = result.available ? result : null;
      installButton.disabled = !found;
      notes.textContent = found && result.notes ? result.notes : "";
      if (found) {
        const date = result.pubDate ? `（发布于 ${result.pubDate}）` : "";
        status.info(`发现新版本 ${result.version}${date}，当前 ${result.currentVersion}`);
        // Also outside the window: the person may be looking elsewhere.
        invoke("desktop_notify", { title: "Orvel 有新版本", body: `${result.version} 可以安装` }).catch(() => {});
      } else {
        status.info(`已是最新版本 ${result.currentVersion}`);
      }
    } catch (e) {
      status.error(e);
    } finally {
      checkButton.disabled = false;
    }
  }

  async function install() {
    if (!found) return;
    installButton.disabled = true;
    checkButton.disabled = true;
    cancelButton.disabled = false;
    status.info(`正在安装 ${found.version}…`);
    try {
      // A successful install restarts the application and never answers.
      await invoke("install_desktop_update", { expectedVersion: found.version });
    } catch (e) {
      status.error(e);
      installButton.disabled = false;
    } finally {
      checkButton.disabled = false;
      cancelButton.disabled = true;
    }
  }

  async function cancel() {
    try {
      await invoke("cancel_desktop_update");
      status.info("已请求取消，更新仍可稍后安装");
    } catch (e) {
      status.error(e);
    }
  }

  listen("desktop-update-progress", ({ payload }) => {
    if (!payload) return;
    progress.hidden = false;
    progress.value = Number.isFinite(payload.percent) ? payload.percent : 0;
    const parts = [
      STAGES[payload.stage] ?? payload.stage,
      `${formatBytes(payload.downloadedBytes)} / ${formatBytes(payload.totalBytes)}`,
      `${Math.round(payload.percent ?? 0)}%`,
      `${formatBytes(payload.bytesPerSecond)}/s`,
      Number.isFinite(payload.remainingSeconds) ? `剩余 ${Math.ceil(payload.remainingSeconds)} 秒` : null,
      payload.source ? `来源 ${payload.source}` : null,
      payload.incremental ? "增量更新" : "完整更新",
    ];
    progressText.textContent = parts.filter(Boolean).join(" · ");
  }).catch((e) => status.error(e));

  return card("更新", h("div", { class: "ov-actions" }, checkButton, installButton, cancelButton), status.el,
    notes, progress, progressText);
}

// ------------------------------------------------------------------------ diagnostics

const HELP_URL = "https://www.orvel.example/help";

function diagnosticsCard() {
  const status = statusLine();
  const button = h("button", { type: "button", onclick: exportDiagnostics }, "导出诊断信息");

  async function exportDiagnostics() {
    button.disabled = true;
    status.info("正在读取日志…");
    try {
      const log = await invoke("desktop_frontend_log", { maxBytes: LOG_TAIL_BYTES });
      const now = new Date();
      const report = {
        exportedAt: now.toISOString(),
        build: BUILD,
        userAgent: navigator.userAgent,
        log,
      };
      const stamp = now.toISOString().replace(/[:.]/g, "-");
      const path = await invoke("desktop_save_text_file", {
        defaultName: `orvel-diagnostics-${stamp}.json`,
        contents: `${JSON.stringify(report, null, 2)}\n`,
      });
      status.info(path == null ? "已取消保存" : `已保存到 ${path}`);
    } catch (e) {
      status.error(e);
    } finally {
      button.disabled = false;
    }
  }

  // Opens in the person's browser: the window itself never leaves the application.
  const help = h("button", { type: "button", onclick: openHelp }, "帮助中心");
  async function openHelp() {
    try {
      await invoke("open_external_url", { url: HELP_URL });
    } catch (e) {
      status.error(e);
    }
  }

  return card("诊断", h("p", { class: "ov-muted" }, "导出客户端日志的末尾部分，便于排查问题。"),
    h("div", { class: "ov-actions" }, button, help), status.el);
}

// ----------------------------------------------------------------------------- remote

function describeRemote(message) {
  switch (message.kind) {
    case "connected":
      return `已连接：${message.name}`;
    case "disconnected":
      return "已断开";
    case "error":
      return `错误：${message.message}`;
    case "control":
      return `控制数据 ${message.bytes?.length ?? 0} 字节`;
    case "key":
      return `按键 ${message.key} ${message.pressed ? "按下" : "松开"}`;
    case "keysReady":
      return "按键已接管";
    case "keyError":
      return `按键错误：${message.message}`;
    default:
      return `未知消息 ${message.kind}`;
  }
}

function remoteCard() {
  const status = statusLine();
  const log = h("ol", { class: "ov-log" });
  const state = h("p", {}, "状态：未连接");
  const audio = h("p", { class: "ov-muted" }, "音频数据：0 字节");
  let audioBytes = 0;

  const connect = h("button", { type: "button", onclick: () => run("xiaomi_remote_connect", "正在连接遥控器…") }, "连接遥控器");
  const disconnect = h("button", { type: "button", onclick: () => run("xiaomi_remote_disconnect", "已请求断开") }, "断开");

  async function run(command, text) {
    try {
      await invoke(command);
      status.info(text);
      state.textContent = command === "xiaomi_remote_connect" ? "状态：连接中…" : "状态：未连接";
    } catch (e) {
      status.error(e);
    }
  }

  listen("xiaomi-remote", ({ payload }) => {
    if (!payload || typeof payload !== "object") return;
    if (payload.kind === "audio") {
      // Audio arrives many times a second; a running total says enough.
      audioBytes += payload.bytes?.length ?? 0;
      audio.textContent = `音频数据：${formatBytes(audioBytes)}`;
      return;
    }
    if (payload.kind === "connected") state.textContent = `状态：已连接 ${payload.name}`;
    if (payload.kind === "disconnected") state.textContent = "状态：已断开";
    if (payload.kind === "keysReady") state.textContent += "（按键已接管）";
    const line = h("li", { class: payload.kind === "error" || payload.kind === "keyError" ? "ov-log-error" : "" },
      `${new Date().toLocaleTimeString("zh-CN", { hour12: false })} ${describeRemote(payload)}`);
    log.prepend(line);
    while (log.children.length > REMOTE_LOG_LINES) log.lastElementChild.remove();
  }).catch((e) => status.error(e));

  return card("语音遥控器", h("div", { class: "ov-actions" }, connect, disconnect), state, status.el, audio, log);
}

// ------------------------------------------------------------------------------- page

function render() {
  const root = document.getElementById("root");
  const where = inShell ? "桌面客户端" : "浏览器（当前不在桌面客户端中运行，客户端功能不可用）";
  root.replaceChildren(
    h("header", { class: "ov-header" },
      h("img", { src: "/icons/favicon.png", alt: "", width: "28", height: "28" }),
      h("h1", {}, "Orvel"),
      h("span", { class: inShell ? "ov-badge" : "ov-badge ov-badge-warn" }, where)),
    h("main", { class: "ov-grid" }, versionCard(), updateCard(), diagnosticsCard(), remoteCard()),
    h("footer", { class: "ov-muted" }, "模拟交易客户端 · 实盘交易始终关闭"),
  );
}

render();
if (inShell) {
  setZoom(1).catch(() => {});
  invoke("desktop_frontend_ready", { build: BUILD }).catch(() => {});
} else if ("serviceWorker" in navigator) {
  // Only a browser gets the service worker; the shell refuses registration anyway.
  navigator.serviceWorker.register("/sw.js").catch(() => {});
}
