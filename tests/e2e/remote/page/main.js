// Connects the voice remote and reports every "xiaomi-remote" event to the shell log as
// "frontend info remote load<n>.<what> <value>". The first load reloads itself once the
// remote's audio has arrived; the test ends the shell during the second.
const ipc = window.__ORVEL_IPC__;

function report(name, value) {
  return ipc.invoke("desktop_frontend_error", {
    error: { kind: "info", message: `remote ${name}`, detail: String(value) },
  });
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
  // takeover (this machine has no remote keyboard to take over).
  const blurred = new Promise((resolve) => {
    if (!document.hasFocus()) resolve();
    else window.addEventListener("blur", resolve, { once: true });
  });
  await report(`load${load}.waitingForBlur`, true);
  await blurred;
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
