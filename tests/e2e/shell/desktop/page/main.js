// Calls the desktop commands one after the other and reports each answer to the shell
// log as "frontend info desk <name> <answer>". Before each save it reports
// "<name>.start" so that the driver knows a dialog is about to open; the driver takes
// the suggested name, so "existing.txt" replaces the file of that name.
const ipc = window.__ORVEL_IPC__;

function report(name, value) {
  return ipc.invoke("desktop_frontend_error", {
    error: { kind: "info", message: `desk ${name}`, detail: String(value) },
  });
}

async function settle(promise) {
  try {
    return `ok:${JSON.stringify(await promise)}`;
  } catch (e) {
    return `err:${e && e.message !== undefined ? e.message : e}`;
  }
}

// The driver asks for a step by the fixture flag: without it the saves are skipped.
const withDialogs = window.__QUORVEX_LOCAL_FIXTURE__ !== true;

// One audio track from the microphone: its state and kind, or the refusal's name.
async function microphone() {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const track = stream.getAudioTracks()[0];
    const result = `ok:${track.readyState}:${track.kind}`;
    stream.getTracks().forEach((t) => t.stop());
    return result;
  } catch (e) {
    return `err:${e && e.name}`;
  }
}

async function main() {
  await ipc.invoke("desktop_frontend_ready", { build: "desk" });
  await report("media", await microphone());
  await report("permissionTrue", await settle(ipc.invoke("desktop_notification_permission", { request: true })));
  await report("permissionFalse", await settle(ipc.invoke("desktop_notification_permission", { request: false })));
  await report("notifyBody", await settle(ipc.invoke("desktop_notify", { title: "行情提醒", body: "螺纹钢 触及 3500" })));
  await report("notifyTitle", await settle(ipc.invoke("desktop_notify", { title: "只有标题" })));
  await report("linkWeb", await settle(ipc.invoke("open_external_url", { url: "HTTPS://www.orvel.example/help?q=1#top" })));
  await report("linkMail", await settle(ipc.invoke("open_external_url", {
    url: "mailto:support@orvel.example?subject=反馈&body=第一行%0A第二行",
  })));
  await report("linkFile", await settle(ipc.invoke("open_external_url", { url: "file:///etc/passwd" })));
  await report("linkCredentials", await settle(ipc.invoke("open_external_url", { url: "https://u:p@www.orvel.example/" })));
  if (withDialogs) {
    // A folder the dialog's own is not: the log's, named by the log tail.
    const logDir = (await ipc.invoke("desktop_frontend_log", {})).path.replace(/\/[^/]*$/, "");
    const saves = [
      ["saveNew", "诊断导出.json", '{"日志":"一\\n二"}\n'],
      ["saveReplace", "existing.txt", "replaced"],
      // Suggestions that are paths or no usable name: each saves in the dialog's folder.
      ["saveDotdot", "../../escaped-dotdot.txt", "dotdot"],
      ["saveAbsolute", `${logDir}/abs-target.txt`, "absolute"],
      ["saveTilde", "~/tilde-target.txt", "tilde"],
      ["saveTildeUser", "~x.txt", "tilde user"],
      ["saveNul", "nul\u0000name.txt", "nul"],
      ["saveLong", `sub/dir/${"长".repeat(5000)}.txt`, "long"],
      ["saveCancel", "cancel.json", "never written"],
    ];
    for (const [name, defaultName, contents] of saves) {
      await report(`${name}.start`, defaultName);
      await report(name, await settle(ipc.invoke("desktop_save_text_file", { defaultName, contents })));
    }
  }
  await report("done", "1");
}

main().catch((e) => report("failure", e && e.stack ? e.stack : e));
