// Connects the voice remote and reports every "xiaomi-remote" event to the shell log as
// "frontend info remote load<n>.<what> <value>". The first load reloads itself once the
// remote's audio has arrived. The second connects only when the test says so, which it
// does by giving the window the focus back and taking it away again.
const ipc = window.__ORVEL_IPC__;

function report(name, value) {
  return ipc.invoke("desktop_frontend_error", {
    error: { kind: "info", message: `remote ${name}`, detail: String(value) },
  });
}

function windowEvent(name) {
  return new Promise((resolve) => window.addEventListener(name, resolve, { once: true }));
}

async function main() {
  const load = Number(sessionStorage.getItem("remote-load") || "0") + 1;
  sessionStorage.setItem("remote-load", String(load));
  let count = 0;
  await ipc.listen("xiaomi-remote", async ({ payload }) => {
    count += 1;
    await report(`load${load}.event${count}`, JSON.stringify(payload));
    if (load === 1 && payload.kind === "audio") location.reload();
  });
  await ipc.invoke("desktop_frontend_ready", { build: "remote-e2e" });
  // Another window takes the focus first, so the connection goes ahead without a key
  // takeover (the test machine has no remote keyboard to take over).
  const blurred = document.hasFocus() ? windowEvent("blur") : Promise.resolve();
  await report(`load${load}.waitingForBlur`, true);
  await blurred;
  if (load === 2) {
    const back = windowEvent("focus");
    await report("load2.waitingForFocus", true);
    await back;
    const away = windowEvent("blur");
    await report("load2.focusBack", true);
    await away;
  }
  await report(`load${load}.focused`, document.hasFocus());
  try {
    await ipc.invoke("xiaomi_remote_write", { bytes: [0x0c, 0x01] });
    await report(`load${load}.badWrite`, "accepted");
  } catch (e) {
    await report(`load${load}.badWrite`, e);
  }
  await ipc.invoke("xiaomi_remote_connect");
  await report(`load${load}.connectAsked`, true);
}

main().catch((e) => report("failed", e && e.message !== undefined ? e.message : e));
