#!/usr/bin/env python3
"""Notifications, external links and the save dialog of the real shell.

Usage: run_desktop_e2e.py <shell executable> services|absent

The driver starts itself again inside Xvfb and a private session bus without service
activation ("--inner"). There it starts a window manager and, for "services", python3-
dbusmock's notification daemon and a default handler for https and mailto in a temporary
XDG tree; then the shell, whose test page (page/) calls the commands and reports each
answer to the shell log. The driver answers the save dialogs with xdotool."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from shell_driver import (  # noqa: E402
    IDENTIFIER, Checks, end_all, read, run_inner_session, shell_env, wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
# python3-dbusmock and dbus-python belong to the system interpreter.
SYSTEM_PYTHON = "/usr/bin/python3"
NOTIFY_NAME = "org.freedesktop.Notifications"
# The page's suggestions that are paths or no usable name (page/main.js), each with the
# file it must become in the dialog's folder and what it holds.
HOSTILE_SAVES = {
    "saveDotdot": ("escaped-dotdot.txt", "dotdot"),
    "saveAbsolute": ("abs-target.txt", "absolute"),
    "saveTilde": ("tilde-target.txt", "tilde"),
    "saveTildeUser": ("_x.txt", "tilde user"),
    "saveNul": ("nul_name.txt", "nul"),
    # 255 bytes at most, cut between characters, the extension kept.
    "saveLong": ("长" * 83 + ".txt", "long"),
}


BUS_HELPER = r"""
import json, sys, time, dbus
bus = dbus.SessionBus()
if sys.argv[1] == "wait":
    while not bus.name_has_owner(sys.argv[2]):
        time.sleep(0.05)
else:
    mock = bus.get_object(sys.argv[2], "/org/freedesktop/Notifications")
    calls = mock.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")
    print(json.dumps([{"method": str(c[1]), "args": [a if isinstance(a, (int, float)) else str(a)
                       for a in c[2] if not isinstance(a, (dbus.Array, dbus.Dictionary))]} for c in calls]))
"""


def outer(exe, variant):
    run_inner_session(__file__, [os.path.abspath(exe), variant], xvfb_args=["-s", "-screen 0 1600x1200x24"])


def findings(text):
    out = {}
    prefix = " desktop frontend info desk "
    for line in text.splitlines():
        at = line.find(prefix)
        if at >= 0:
            name, _, value = line[at + len(prefix):].partition(" ")
            out[name] = value
    return out


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def file_chooser(pid):
    """The visible save dialog of the process, if one is open."""
    for window in xdotool("search", "--onlyvisible", "--pid", str(pid), ""):
        role = subprocess.run(["xprop", "-id", window, "WM_WINDOW_ROLE"], capture_output=True, text=True).stdout
        if "GtkFileChooserDialog" in role:
            return window
    return None


def answer_dialog(pid, key):
    """Presses one key in the next save dialog: Return takes the suggested name in the
    working directory, Escape cancels. (Typing a name would open the entry's completion
    list, which takes the Return for itself or not depending on when it appears.)
    A dialog that has only just mapped may miss the key; it is pressed again while the
    same dialog window is still there."""
    window = wait_until("the save dialog", lambda: file_chooser(pid))

    def gone():
        return window not in xdotool("search", "--onlyvisible", "--pid", str(pid), "")

    for attempt in range(5):
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=False)
        subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)
        try:
            wait_until("the save dialog to close", gone, timeout=5)
            return attempt
        except TimeoutError:
            continue
    raise TimeoutError(f"the save dialog to close after {key}")


def install_handler(home, record):
    """A default handler for https and mailto that appends its argument to a file."""
    apps = os.path.join(home, "data", "applications")
    os.makedirs(apps)
    script = os.path.join(home, "handler.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "orvel-e2e-handler.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=e2e handler\n"
                f"Exec={script} %u\nNoDisplay=true\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n")
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    with open(os.path.join(home, "config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n"
                "x-scheme-handler/https=orvel-e2e-handler.desktop\n"
                "x-scheme-handler/mailto=orvel-e2e-handler.desktop\n")


def inner(exe, variant):
    services = variant == "services"
    checks = Checks()
    check = checks.check
    home = tempfile.mkdtemp(prefix="orvel-desk-e2e-")
    procs = []
    try:
        env = shell_env(home, GTK_USE_PORTAL="0", GSETTINGS_BACKEND="memory")
        env.pop("QUORVEX_DESKTOP_MOCK_CAPTURE", None)
        if services:
            env["QUORVEX_DESKTOP_MOCK_CAPTURE"] = "1"  # the engine's mock microphone
        else:
            env["QUORVEX_DESKTOP_SIDECAR_FIXTURE"] = "1"  # tells the page to skip the dialogs
        wm_ready = os.path.join(home, "wm-ready")
        procs.append(subprocess.Popen(["openbox", "--startup", f"touch {wm_ready}"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until("the window manager", lambda: os.path.exists(wm_ready))

        record = os.path.join(home, "opened.txt")
        if services:
            procs.append(subprocess.Popen([SYSTEM_PYTHON, "-m", "dbusmock", "--template", "notification_daemon"],
                                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            subprocess.run([SYSTEM_PYTHON, "-c", BUS_HELPER, "wait", NOTIFY_NAME], env=env, check=True, timeout=30)
            install_handler(home, record)

        # Two folders deep, so that a name that climbs two folders would land in the home.
        saves = os.path.join(home, "up", "saves")
        os.makedirs(saves)
        existing = os.path.join(saves, "existing.txt")
        with open(existing, "w") as f:
            f.write("what was there before, longer than the new text")
        log = os.path.join(home, "data", IDENTIFIER, "logs", "frontend.log")
        stderr_path = os.path.join(home, "stderr.txt")
        with open(stderr_path, "wb") as err:
            shell = subprocess.Popen([exe], env=env, cwd=saves, stdout=subprocess.DEVNULL, stderr=err)
        procs.append(shell)

        def reported(name):
            return lambda: name in findings(read(log)) or "failure" in findings(read(log))

        try:
            if services:
                for name in ("saveNew", "saveReplace", *HOSTILE_SAVES):
                    wait_until(f"{name}.start", reported(f"{name}.start"))
                    answer_dialog(shell.pid, "Return")
                wait_until("saveCancel.start", reported("saveCancel.start"))
                answer_dialog(shell.pid, "Escape")
            wait_until("done", reported("done"))
        except TimeoutError as e:
            check("page finished", False, f"timed out waiting for {e}: {read(log)[-3000:]} {read(stderr_path)[-3000:]}")
        f = findings(read(log))
        text = read(log)
        prefs = [line.split(" desktop webkit preferences: ", 1)[1]
                 for line in text.splitlines() if " desktop webkit preferences: " in line]
        keys = ["mediaCaptureRequiresSecureConnection", "mediaDevicesEnabled"]
        if services:
            keys.append("mockCaptureDevicesEnabled")
        check("one preference line", len(prefs) == 1, prefs)
        if prefs:
            check("one entry per key, in order", re.findall(r"(?:^| )(\w+)=", prefs[0]) == keys, prefs[0])
            check("no key refused", "exception(" not in prefs[0], prefs[0])
        check("no page failure", "failure" not in f, f.get("failure"))
        for name in ("permissionTrue", "permissionFalse"):
            check(name, f.get(name) == 'ok:"granted"', f.get(name))
        check("forbidden file link", f.get("linkFile") == "err:external_url_forbidden", f.get("linkFile"))
        check("forbidden credentials", f.get("linkCredentials") == "err:external_url_forbidden", f.get("linkCredentials"))

        if services:
            check("the mock microphone gives a live audio track", f.get("media") == "ok:live:audio", f.get("media"))
            for name in ("notifyBody", "notifyTitle", "linkWeb", "linkMail"):
                check(name, f.get(name) == "ok:null", f.get(name))
            out = subprocess.run([SYSTEM_PYTHON, "-c", BUS_HELPER, "calls", NOTIFY_NAME], env=env,
                                 capture_output=True, text=True, timeout=30)
            calls = [c["args"] for c in json.loads(out.stdout or "[]") if c["method"] == "Notify"]
            # Notify(app_name, replaces_id, app_icon, summary, body, [actions], {hints}, timeout)
            shown = [(c[3], c[4]) for c in calls]
            check("notifications reached the service", shown == [("行情提醒", "螺纹钢 触及 3500"), ("只有标题", "")],
                  (shown, out.stderr))
            wait_until("the handler's record", lambda: read(record).count("\n") >= 2, timeout=30)
            # Each link starts its own handler process, so they may finish in either order.
            check("links reached the handler as the page wrote them", sorted(read(record).splitlines()) == [
                "HTTPS://www.orvel.example/help?q=1#top",
                "mailto:support@orvel.example?subject=反馈&body=第一行%0A第二行"], read(record))

            new_file = os.path.join(saves, "诊断导出.json")
            check("new file answered with its path", f.get("saveNew") == "ok:" + json.dumps(new_file, ensure_ascii=False),
                  f.get("saveNew"))
            check("new file holds exactly the contents", read(new_file) == '{"日志":"一\\n二"}\n', read(new_file))
            check("replace answered with its path", f.get("saveReplace") == "ok:" + json.dumps(existing), f.get("saveReplace"))
            check("replaced file holds only the new contents", read(existing) == "replaced", read(existing))
            for name, (file_name, contents) in HOSTILE_SAVES.items():
                path = os.path.join(saves, file_name)
                check(f"{name} saved in the dialog's folder", f.get(name) == "ok:" + json.dumps(path, ensure_ascii=False),
                      (f.get(name), os.listdir(saves)))
                check(f"{name} wrote its contents", read(path) == contents, read(path))
            outside = [os.path.join(dirpath, n) for dirpath, _, names in os.walk(home) for n in names
                       if "target" in n or "escaped" in n]
            check("nothing saved outside the dialog's folder",
                  sorted(outside) == sorted(os.path.join(saves, n) for n in
                                            ("escaped-dotdot.txt", "abs-target.txt", "tilde-target.txt")), outside)
            check("cancel answers null", f.get("saveCancel") == "ok:null", f.get("saveCancel"))
            check("cancel writes nothing", sorted(os.listdir(saves)) == sorted(
                ["existing.txt", "诊断导出.json", *(n for n, _ in HOSTILE_SAVES.values())]), os.listdir(saves))
        else:
            for name in ("notifyBody", "notifyTitle"):
                check(f"{name} without a service", (f.get(name) or "").startswith("err:") and NOTIFY_NAME in f.get(name),
                      f.get(name))
            for name in ("linkWeb", "linkMail"):
                check(f"{name} without a handler", f.get(name) == "err:external_url_open_failed", f.get(name))
    finally:
        end_all(procs)
        shutil.rmtree(home, ignore_errors=True)
    checks.finish(f"e2e desktop {variant}")


if __name__ == "__main__":
    if sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3])
    else:
        outer(sys.argv[1], sys.argv[2])
