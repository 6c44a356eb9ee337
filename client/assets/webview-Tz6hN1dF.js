// Web-view API of the desktop shell: zoom. The page applies its own display scale, so it
// resets the web view's zoom to 1.
function ipc() {
  const bridge = window.__ORVEL_IPC__;
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject("not_in_desktop_shell");
  }
  return bridge;
}

export async function setZoom(value) {
  const bridge = await ipc();
  return bridge.invoke("plugin:webview|set_webview_zoom", { value });
}
