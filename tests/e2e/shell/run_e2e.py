#!/usr/bin/env python3
"""End-to-end test of the real shell executable under Xvfb and a private D-Bus session.

The test page (page/) reports its findings to the shell log; this driver starts the
shell with a temporary HOME, waits for the ready file and the page's last report, then
checks the log."""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from shell_driver import Checks, findings, launch  # noqa: E402

EXE = sys.argv[1]
checks = Checks()
check = checks.check

with tempfile.TemporaryDirectory() as home:
    text, ready, stderr_text = launch(
        EXE, home, lambda t: "frontend info e2e done" in t and "e2e-rejected" in t,
        {"QUORVEX_DESKTOP_SIDECAR_FIXTURE": "1"})
    f = findings(text, "e2e")
    check("ready file", ready == b"e2e-build\n", repr(ready))
    check("page finished", "done" in f, text[-3000:] + stderr_text[-3000:])
    check("every log line is one desktop line",
          all(re.match(r"^\d+ desktop ", line) for line in text.splitlines()), text[-2000:])
    check("fixture flag", f.get("load1.fixture") == "true", f.get("load1.fixture"))
    check("reset ran on the first load", f.get("load1.marker") == "done", f.get("load1.marker"))
    check("marker stays done on the second load", f.get("load2.marker") == "done", f.get("load2.marker"))
    check("hashed inline script runs", f.get("load1.hashedInline") == "true", f.get("load1.hashedInline"))
    check("unlisted inline script is refused", f.get("load1.dynamicInline") == "false", f.get("load1.dynamicInline"))
    csp = f.get("load1.csp", "")
    check("policy header", csp.startswith("default-src") or "default-src 'self'" in csp, csp)
    check("policy carries a style nonce", re.search(r"style-src [^;]*'nonce-\d+'", csp) is not None, csp)
    check("policy carries script hashes", "'sha256-" in csp, csp)
    for load in ("load1", "load2"):
        reg = f.get(f"{load}.register")
        check(f"{load} registration refused", reg in ("rejected:desktop_service_worker_disabled", "no-service-worker-api"), reg)
    if f.get("load1.caches") == "true":
        check("second load keeps caches (no second reset)", f.get("load2.probeKept") == "true", f.get("load2.probeKept"))
    check("log tail answers", f.get("load1.tailHasMarker") == "true", f.get("load1.tailHasMarker"))
    check("bad arguments reject", (f.get("load1.badArgs") or "").startswith("rejected:invalid args"), f.get("load1.badArgs"))
    check("unknown command rejects", (f.get("load1.unknown") or "").startswith("rejected:"), f.get("load1.unknown"))
    err_lines = [l for l in text.splitlines() if " desktop frontend error " in l and "e2e-uncaught" in l]
    check("uncaught error logged as one line with both message lines joined",
          len(err_lines) == 1 and "e2e-uncaught first second" in err_lines[0], err_lines)
    check("uncaught error carries its stack as detail", len(err_lines) == 1 and "main.js" in err_lines[0], err_lines)
    rej_lines = [l for l in text.splitlines() if " desktop frontend unhandledrejection e2e-rejected" in l]
    check("unhandled rejection logged", len(rej_lines) == 1, rej_lines)
    # Surrogate pairs at the reporter's cut and lone surrogates in the page's own text:
    # each report still reaches the log, cut before the pair, lone halves as U+FFFD.
    for name, expected in (
            ("uncaught error cut before a pair", " desktop frontend error Error: " + "b" * 3992 + " "),
            ("rejection cut before a pair", " desktop frontend unhandledrejection e2e-cut " + "c" * 3991 + " "),
            ("lone surrogates mended", " desktop frontend unhandledrejection e2e-lone \ufffd and \ufffd \U0001F600 ")):
        lines = [l for l in text.splitlines() if expected in l]
        check(name, len(lines) == 1, [l[:120] for l in text.splitlines() if " desktop frontend " in l])
    check("stderr carries the same lines", "desktop frontend unhandledrejection e2e-rejected" in stderr_text, stderr_text[-1000:])

checks.finish("e2e shell")
