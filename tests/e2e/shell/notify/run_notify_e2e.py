#!/usr/bin/env python3
"""Notifications in the real shell, answered with what the service made of them.

Usage: run_notify_e2e.py <shell executable> silent|refusing <silent service script>

The driver starts itself again inside Xvfb and a private session bus that starts no
services ("--inner"). There it starts the notification service: for "silent" one that
takes every call and never replies (it records what it took), for "refusing" python3-
dbusmock's notification daemon told to refuse every notification. The shell's page sends
three notifications at once, makes small calls while they wait, and reports every answer;
then it sends one more, which the silent service still holds when the driver ends the
shell."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from shell_driver import (  # noqa: E402
    IDENTIFIER, Checks, end_all, findings, read, run_inner_session, shell_env, wait_until)

# python3-gi and python3-dbusmock belong to the system interpreter.
SYSTEM_PYTHON = "/usr/bin/python3"
NOTIFY_NAME = "org.freedesktop.Notifications"
REFUSAL = "通知已被系统关闭"
# GIO's text for a call the service let its time-out pass on, in the C locale the driver
# gives the shell.
TIME_OUT = "Timeout was reached"

# Tells python3-dbusmock's daemon to answer Notify with an error of its own.
REFUSE = """
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
code = "raise dbus.exceptions.DBusException(%r, name='org.freedesktop.Notifications.Error.Refused')" % sys.argv[1]
bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
              "AddMethod", GLib.Variant("(sssss)", ("", "Notify", "susssasa{sv}i", "u", code)),
              None, Gio.DBusCallFlags.NONE, -1, None)
"""


def outer(exe, variant, service):
    run_inner_session(__file__, [os.path.abspath(exe), variant, service])


def inner(exe, variant, service):
    checks = Checks()
    check = checks.check
    home = tempfile.mkdtemp(prefix="orvel-notify-e2e-")
    procs = []
    try:
        env = shell_env(home, LC_ALL="C.UTF-8")
        taken = os.path.join(home, "taken.txt")
        if variant == "silent":
            procs.append(subprocess.Popen([SYSTEM_PYTHON, service, taken], env=env))
        else:
            procs.append(subprocess.Popen([SYSTEM_PYTHON, "-m", "dbusmock", "--template", "notification_daemon"],
                                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        subprocess.run(["gdbus", "wait", "--session", "--timeout", "60", NOTIFY_NAME], env=env, check=True)
        if variant == "refusing":
            subprocess.run([SYSTEM_PYTHON, "-c", REFUSE, REFUSAL], env=env, check=True, timeout=60)
        log = os.path.join(home, "data", IDENTIFIER, "logs", "frontend.log")
        stderr_path = os.path.join(home, "stderr.txt")
        with open(stderr_path, "wb") as err:
            shell = subprocess.Popen([exe], env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=err)
        procs.append(shell)
        try:
            wait_until("the page", lambda: any(k in findings(read(log), "notify") for k in ("done", "failure")),
                       timeout=240)
        except TimeoutError:
            pass
        f = findings(read(log), "notify")
        check("page finished", "done" in f and "failure" not in f, read(log)[-3000:] + read(stderr_path)[-3000:])
        check("small calls answered", json.loads(f.get("quick", "[]") or "[]") == ['ok:"granted"'] * 5, f.get("quick"))
        expected = TIME_OUT if variant == "silent" else REFUSAL
        check("every notification answered with the service's answer",
              json.loads(f.get("notified", "[]") or "[]") == ["err:" + expected] * 3, f.get("notified"))
        if variant == "silent":
            # The window answered the small calls while the service held every notification.
            check("no notification answered before the service's time-out", f.get("settledDuringQuick") == "0",
                  f.get("settledDuringQuick"))
            # Three notifications, and the one the page sent last, which is still waiting.
            try:
                wait_until("the service to take the notifications",
                           lambda: read(taken).splitlines().count("GetCapabilities") >= 4, timeout=60)
            except TimeoutError:
                pass
            check("a service that let the time-out pass is not sent the notification as well",
                  read(taken).splitlines() == ["GetCapabilities"] * 4, read(taken))
        # Ending the shell while a notification waits for the service ends it cleanly.
        shell.terminate()
        try:
            code = shell.wait(120)
        except subprocess.TimeoutExpired:
            code = "still running"
        check("SIGTERM with a notification waiting exits with code 0", code == 0,
              f"{code}: {read(stderr_path)[-3000:]}")
    finally:
        end_all(procs)
        shutil.rmtree(home, ignore_errors=True)
    checks.finish(f"e2e notify {variant} service")


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        outer(sys.argv[1], sys.argv[2], sys.argv[3])
