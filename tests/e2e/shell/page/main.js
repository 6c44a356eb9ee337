// Drives the shell's page-facing behaviour and reports every finding to the shell log
// as "frontend info e2e <name> <value>". The test reads the log.
const ipc = window.__ORVEL_IPC__;

function report(name, value) {
  return ipc.invoke("desktop_frontend_error", {
    error: { kind: "info", message: `e2e ${name}`, detail: String(value) },
  });
}

async function settle(promise) {
  try {
    return `resolved:${JSON.stringify(await promise)}`;
  } catch (e) {
    return `rejected:${e && e.message !== undefined ? e.message : e}`;
  }
}

async function main() {
  const load = Number(sessionStorage.getItem("e2e-load") || "0") + 1;
  sessionStorage.setItem("e2e-load", String(load));

  await ipc.invoke("desktop_frontend_ready", { build: "e2e-build" });
  await report(`load${load}.marker`, sessionStorage.getItem("quorvex-desktop-cache-reset-v1"));
  await report(`load${load}.fixture`, window.__QUORVEX_LOCAL_FIXTURE__);
  await report(`load${load}.hashedInline`, window.__hashedInlineRan === true);

  // A script the policy does not list must not run; the refusal tells the policy in force.
  const violation = new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", (e) => resolve(e.originalPolicy), { once: true });
    setTimeout(() => resolve("no violation reported"), 2000);
  });
  const s = document.createElement("script");
  s.textContent = "window.__dynamicInlineRan = true;";
  document.head.appendChild(s);
  await report(`load${load}.dynamicInline`, window.__dynamicInlineRan === true);
  await report(`load${load}.csp`, await violation);

  if (navigator.serviceWorker) {
    await report(`load${load}.register`, await settle(navigator.serviceWorker.register("/sw.js")));
  } else {
    await report(`load${load}.register`, "no-service-worker-api");
  }

  const hasCaches = typeof window.caches !== "undefined";
  await report(`load${load}.caches`, hasCaches);

  if (load === 1) {
    if (hasCaches) {
      await report("load1.probeAtStart", await caches.has("e2e-probe"));
      // Survives only if the reset does not run again on the next load of this session.
      await caches.open("e2e-probe");
    }
    const tail = await settle(ipc.invoke("desktop_frontend_log", { maxBytes: 204800 }));
    await report("load1.tailHasMarker", tail.includes("e2e load1.marker"));
    await report("load1.badArgs", await settle(ipc.invoke("desktop_frontend_log", { maxBytes: -1 })));
    await report("load1.unknown", await settle(ipc.invoke("no_such_command", {})));
    // Uncaught error and unhandled rejection go through the init script's reporter.
    setTimeout(() => {
      throw new Error("e2e-uncaught first\nsecond");
    }, 0);
    Promise.reject(new Error("e2e-rejected"));
    // Texts the reporter must cut or mend before the shell's strict parse sees them:
    // the first two are longer than its limit with a surrogate pair right at the cut.
    setTimeout(() => {
      throw new Error("b".repeat(3992) + "\u{1F600}");
    }, 0);
    Promise.reject(new Error("e2e-cut " + "c".repeat(3991) + "\u{1F600}"));
    Promise.reject(new Error("e2e-lone \uD83D and \uDE00 \u{1F600}"));
    setTimeout(() => location.reload(), 300);
    return;
  }
  if (hasCaches) {
    await report("load2.probeKept", await caches.has("e2e-probe"));
  }
  await report("done", load);
}

main().catch((e) => report("failure", e && e.stack ? e.stack : e));
