#!/usr/bin/env python3
"""A flood of captures in the real shell under Xvfb: the page asks for 300 captures at
once and makes small calls meanwhile. Captures that arrive while a snapshot is being
taken share it, so the engine is asked for far fewer snapshots than there are captures;
every capture is answered, with a picture or (on a machine too loaded to take one within
the time-out) the time-out's text. The shell counts its engine requests into a file
(snapshot_counter.cpp)."""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from shell_driver import Checks, findings, launch  # noqa: E402

EXE = sys.argv[1]
FLOOD = 300
checks = Checks()
check = checks.check

with tempfile.TemporaryDirectory() as home:
    counter = os.path.join(home, "snapshots.txt")
    text, _, stderr_text = launch(
        EXE, home, lambda t: "frontend info flood done" in t or "frontend info flood failure" in t,
        extra_env={"ORVEL_E2E_SNAPSHOT_LOG": counter})
    f = findings(text, "flood")
    check("page finished", "done" in f and "failure" not in f, text[-3000:] + stderr_text[-3000:])
    check("a capture alone gets its picture", f.get("single") == "png", f.get("single"))
    check("every small call during the flood answered", json.loads(f.get("quick", "[]") or "[]") == ["ok"] * 20,
          f.get("quick"))
    kinds = json.loads(f.get("flood", "{}") or "{}")
    check("every capture of the flood answered", sum(kinds.values()) == FLOOD and f.get("done") == "0", (kinds, f.get("done")))
    check("flood answers are pictures or the time-out", set(kinds) <= {"png", "截图等待超时"}, kinds)
    try:
        with open(counter, encoding="utf-8") as c:
            asked = len(c.read().splitlines())
    except OSError:
        asked = 0
    # One for the capture alone; the flood's captures share snapshots. Asking once per
    # capture would make it 301.
    check("the engine was asked for few snapshots", 2 <= asked <= 1 + FLOOD // 3, asked)

checks.finish("e2e agent window flood")
