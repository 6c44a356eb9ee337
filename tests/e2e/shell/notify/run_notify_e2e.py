#!/usr/bin/env python3
"""Notifications to a service that never answers, in the real shell.

Usage: run_notify_e2e.py <shell executable> <silent service script>

The driver starts itself again inside Xvfb and a private session bus that starts no
services ("--inner"). There a notification service takes every call and never replies
(it records what it took); the shell's page sends notifications, then makes small calls,
and reports every answer. Each notification must be answered while the service still
holds it, and the small calls after them answered as well."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from shell_driver import (  # noqa: E402
    IDENTIFIER, Checks, end_all, findings, read, run_inner_session, shell_env, wait_until)

# python3-gi belongs to the system interpreter.
SYSTEM_PYTHON = "/usr/bin/python3"


def outer(exe, service):
    run_inner_session(__file__, [os.path.abspath(exe), service])


def inner(exe, service):
    checks = Checks()
    check = checks.check
    home = tempfile.mkdtemp(prefix="orvel-notify-e2e-")
    procs = []
    try:
        env = shell_env(home)
        taken = os.path.join(home, "taken.txt")
        procs.append(subprocess.Popen([SYSTEM_PYTHON, service, taken], env=env))
        subprocess.run(["gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.Notifications"],
                       env=env, check=True)
        log = os.path.join(home, "data", IDENTIFIER, "logs", "frontend.log")
        stderr_path = os.path.join(home, "stderr.txt")
        with open(stderr_path, "wb") as err:
            procs.append(subprocess.Popen([exe], env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=err))
        try:
            wait_until("the page", lambda: any(k in findings(read(log), "notify") for k in ("done", "failure")),
                       timeout=240)
        except TimeoutError:
            pass
        f = findings(read(log), "notify")
        check("page finished", "done" in f and "failure" not in f, read(log)[-3000:] + read(stderr_path)[-3000:])
        check("every notification answered null", json.loads(f.get("notified", "[]") or "[]") == ["ok:null"] * 5,
              f.get("notified"))
        check("small calls answered", json.loads(f.get("quick", "[]") or "[]") == ['ok:"granted"'] * 5, f.get("quick"))
        # The service took the notifications' calls and has answered none of them: the
        # answers above came while it held them.
        try:
            wait_until("the service to take the notifications",
                       lambda: read(taken).splitlines().count("GetCapabilities") >= 5, timeout=60)
        except TimeoutError:
            pass
        check("the service took the notifications", read(taken).splitlines().count("GetCapabilities") == 5,
              read(taken))
    finally:
        end_all(procs)
        shutil.rmtree(home, ignore_errors=True)
    checks.finish("e2e notify silent service")


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3])
    else:
        outer(sys.argv[1], sys.argv[2])
