// Notifications that wait for the service's answer, small calls while they wait, then
// one notification left waiting for the driver to end the shell under. Reports to the
// shell log as "frontend info notify <name> <answer>".
const ipc = window.__ORVEL_IPC__;

function report(name, value) {
  return ipc.invoke("desktop_frontend_error", {
    error: { kind: "info", message: `notify ${name}`, detail: String(value) },
  });
}

async function settle(promise) {
  try {
    return `ok:${JSON.stringify(await promise)}`;
  } catch (e) {
    return `err:${e && e.message !== undefined ? e.message : e}`;
  }
}

async function main() {
  await ipc.invoke("desktop_frontend_ready", { build: "notify" });
  let settled = 0;
  const notified = [0, 1, 2].map((i) =>
    settle(ipc.invoke("desktop_notify", { title: `提醒 ${i}`, body: "<b>螺纹钢</b> & 3500" })).then((answer) => {
      settled += 1;
      return answer;
    }));
  const quick = [];
  for (let i = 0; i < 5; ++i) {
    quick.push(await settle(ipc.invoke("desktop_notification_permission", { request: true })));
  }
  await report("quick", JSON.stringify(quick));
  await report("settledDuringQuick", settled);
  await report("notified", JSON.stringify(await Promise.all(notified)));
  settle(ipc.invoke("desktop_notify", { title: "退出时", body: "b" }));
  await report("done", "1");
}

main().catch((e) => report("failure", e && e.stack ? e.stack : e));
