// A flood of captures all at once, with small calls made while it is pending. Reports
// to the shell log as "frontend info flood <name> <value>".
const ipc = window.__ORVEL_IPC__;
const FLOOD = 300;
const QUICK = 20;

function report(name, value) {
  return ipc.invoke("desktop_frontend_error", {
    error: { kind: "info", message: `flood ${name}`, detail: String(value) },
  });
}

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, value: String(e && e.message !== undefined ? e.message : e) };
  }
}

// "png" for a PNG answer, the error text otherwise.
function kind(answer) {
  if (!answer.ok) return answer.value;
  const v = answer.value;
  return v && v.mimeType === "image/png" && atob(v.data).slice(1, 4) === "PNG" ? "png" : "unexpected answer";
}

async function main() {
  await ipc.invoke("desktop_frontend_ready", { build: "flood-e2e" });
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  await report("single", kind(await settle(ipc.invoke("capture_agent_window", {}))));

  let pending = FLOOD;
  const flood = Array.from({ length: FLOOD }, () =>
    settle(ipc.invoke("capture_agent_window", {})).then((a) => { --pending; return a; }));
  const quick = [];
  for (let i = 0; i < QUICK; ++i) {
    const answer = await settle(ipc.invoke("plugin:app|version", {}));
    quick.push(answer.ok && typeof answer.value === "string" ? "ok" : JSON.stringify(answer));
  }
  await report("quick", JSON.stringify(quick));
  const kinds = {};
  for (const answer of await Promise.all(flood)) {
    const k = kind(answer);
    kinds[k] = (kinds[k] || 0) + 1;
  }
  await report("flood", JSON.stringify(kinds));
  await report("done", pending);
}

main().catch((e) => report("failure", e && e.stack ? e.stack : e));
