#!/usr/bin/env python3
"""The window capture and the credential commands in the real shell executable under
Xvfb and a private D-Bus session. The page (page/) reports to the shell log; this
driver reads the log, the private files and standard error."""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from shell_driver import IDENTIFIER, Checks, findings, launch  # noqa: E402

EXE = sys.argv[1]
MARKER = "E2ESECRETMARKER"
checks = Checks()
check = checks.check

with tempfile.TemporaryDirectory() as home:
    text, _, stderr_text = launch(
        EXE, home, lambda t: "frontend info capture done" in t or "frontend info capture failure" in t)
    f = findings(text, "capture")
    check("page finished", "done" in f, text[-3000:] + stderr_text[-3000:])
    private = os.path.join(home, "data", IDENTIFIER, "private-credentials")

    info = json.loads(f.get("info", "{}") or "{}")
    value = info.get("value", {})
    check("agent info answered", info.get("ok") is True, info)
    try:
        with open(os.path.join(private, "agent-device.json"), encoding="utf-8") as d:
            device = json.load(d)["deviceId"]
    except (OSError, ValueError, KeyError) as e:
        device = repr(e)
    check("agent info carries the stored identity", value.get("deviceId") == device, (value, device))
    command = value.get("mcp", {}).get("command", "")
    check("runtime command lies beside the executable",
          command == os.path.join(os.path.dirname(os.path.realpath(EXE)), "quorvex-runtime"), command)
    check("platform and capture", value.get("platform") == "linux" and value.get("nativeCapture") is True, value)

    check("no session at first", f.get("loadBefore") == '{"ok":true,"value":null}', f.get("loadBefore"))
    check("other endpoint refused", f.get("saveWrongEndpoint") == "cloud_session_invalid", f.get("saveWrongEndpoint"))
    check("session saved", f.get("save") == "null", f.get("save"))
    check("session loaded back", f.get("loadSame") == "true", f.get("loadSame"))

    check("capture answered", "captureError" not in f, f.get("captureError"))
    check("capture keys in order", f.get("captureKeys") == "data,mimeType", f.get("captureKeys"))
    check("capture mime type", f.get("captureMime") == "image/png", f.get("captureMime"))
    size = json.loads(f.get("captureSize", "{}") or "{}")
    view = json.loads(f.get("viewport", "{}") or "{}")
    check("capture is a PNG", size.get("signature") is True, size)
    check("capture is 1440 pixels wide", size.get("width") == 1440, size)
    if view.get("w"):
        expected = round(view["h"] * 1440 / view["w"])
        check("capture keeps the aspect ratio", abs(size.get("height", 0) - expected) <= 1, (size, view))
    check("capture within the cap", 0 < size.get("bytes", 0) <= 2000000, size)

    holders = []
    for dirpath, _, names in os.walk(home):
        for name in names:
            path = os.path.join(dirpath, name)
            try:
                with open(path, "rb") as fh:
                    if MARKER.encode() in fh.read():
                        holders.append(os.path.relpath(path, private))
            except OSError:
                pass
    check("token only in the two session files", sorted(holders) == ["agent-cli.json", "cloud-session.v1.json"], holders)
    check("token not on standard error", MARKER not in stderr_text, "")
    for name in ("agent-cli.json", "cloud-session.v1.json", "agent-device.json"):
        path = os.path.join(private, name)
        mode = oct(os.stat(path).st_mode & 0o777) if os.path.exists(path) else None
        check(f"{name} mode", mode == "0o600", mode)
    check("private directory mode", oct(os.stat(private).st_mode & 0o777) == "0o700" if os.path.exists(private) else False, "")

checks.finish("e2e agent window")
