parent.postMessage({ frameHasIpc: typeof window.__ORVEL_IPC__ !== "undefined" }, "*");
