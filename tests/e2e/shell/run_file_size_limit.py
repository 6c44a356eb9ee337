#!/usr/bin/env python3
"""The real shell under a file-size limit that "frontend.log" has already reached: every
append to the log fails, and the shell must still start, bring its page up and keep its
log lines on standard error, instead of being ended by the limit's signal."""
import os
import stat
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from shell_driver import IDENTIFIER, Checks, launch  # noqa: E402

EXE = sys.argv[1]
# Large enough for what the web engine keeps in its own files (databases, the shader
# cache), which run under the same limit.
LIMIT_BYTES = 64 << 20
checks = Checks()
check = checks.check

with tempfile.TemporaryDirectory() as home:
    logs = os.path.join(home, "data", IDENTIFIER, "logs")
    os.makedirs(logs)
    log = os.path.join(logs, "frontend.log")
    with open(log, "wb") as f:
        f.truncate(LIMIT_BYTES)
    # The limit is the shell's alone: the X server and the bus start without it.
    wrapper = os.path.join(home, "limited-shell")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nulimit -f {LIMIT_BYTES // 512}\nexec '{EXE}' \"$@\"\n")
    os.chmod(wrapper, stat.S_IRWXU)
    ready_path = os.path.join(home, "ready")
    text, ready, stderr_text = launch(wrapper, home, lambda _: os.path.exists(ready_path))
    check("the page came up", ready == b"e2e-build\n", repr(ready) + stderr_text[-3000:])
    check("the log did not grow past the limit", os.path.getsize(log) == LIMIT_BYTES, os.path.getsize(log))
    check("the log lines still reach standard error", " desktop " in stderr_text, stderr_text[-2000:])

checks.finish("e2e file size limit")
