// Application API of the desktop shell, as the page uses it.
function ipc() {
  const bridge = window.__ORVEL_IPC__;
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject("not_in_desktop_shell");
  }
  return bridge;
}

export async function getVersion() {
  const bridge = await ipc();
  return bridge.invoke("plugin:app|version", {});
}
