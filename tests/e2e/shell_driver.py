"""Runs the real shell executable under Xvfb and a private D-Bus session with a fresh
HOME, and reads back what its test page reported to the shell log."""
import os
import re
import subprocess
import sys
import time

IDENTIFIER = "com.zandrell.quorvex"
# A virtual X server of its own for each run (see the script).
XVFB_SESSION = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "xvfb_session.py")]


# The private session bus of every run: it starts no services on demand, since what it
# started would run with the bus's environment, in the home of whoever runs the tests. A
# driver starts the services it wants itself.
SESSION_BUS_CONFIG = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                                                   "headless-session.conf"))
SESSION_BUS = ["dbus-run-session", f"--config-file={SESSION_BUS_CONFIG}", "--"]


def run_inner_session(script, args, xvfb_args=()):
    """Starts `script --inner args...` again inside Xvfb (given `xvfb_args`) and a private
    session bus, and exits with its status."""
    cmd = [*XVFB_SESSION, *xvfb_args, *SESSION_BUS, sys.executable, os.path.abspath(script), "--inner", *args]
    sys.exit(subprocess.run(cmd).returncode)


def end_all(procs):
    """Ends the processes a driver started, the last started first."""
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def read(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def stop(proc):
    """Ends a shell started in a session of its own, with everything it started."""
    if proc.poll() is None:
        os.killpg(proc.pid, 15)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()


def wait_until(what, cond, timeout=60):
    """Polls a condition the system offers no event for (X window state, /proc, a file
    another process writes); returns its first true value, or raises TimeoutError(what)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(what)


def shell_env(home, **extra):
    """This process's environment with a fresh HOME and XDG folders under `home`, the
    ready file in it, and `extra` on top. The runtime folder is made here: it must exist,
    private, before anyone uses it (the web engine and dconf keep their sockets and shared
    memory there; without one they fall back to the cache folder)."""
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_RUNTIME_DIR": runtime,
        "NO_AT_BRIDGE": "1",
        "QUORVEX_DESKTOP_READY_FILE": os.path.join(home, "ready"),
    })
    env.update(extra)
    return env


def launch(exe, home, finished, extra_env=None, timeout=240):
    """Starts the shell and waits until `finished(log_text)` holds, the shell ends or the
    time runs out (a deadline for a run that hangs: a sanitizer build on a loaded machine
    is many times slower than a plain one); then stops it. Returns (log text, ready file bytes or None, stderr)."""
    env = shell_env(home)
    env.pop("DISPLAY", None)
    env.update(extra_env or {})
    log = os.path.join(home, "data", IDENTIFIER, "logs", "frontend.log")
    stderr_path = os.path.join(home, "stderr.txt")
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen([*XVFB_SESSION, *SESSION_BUS, exe], env=env,
                                stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    deadline = time.time() + timeout
    text = ""
    try:
        while time.time() < deadline:
            if os.path.exists(log):
                with open(log, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                if finished(text):
                    # Let lines written in the same moment land too.
                    time.sleep(0.3)
                    with open(log, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    break
            if proc.poll() is not None:
                break
            time.sleep(0.1)
    finally:
        stop(proc)
    with open(stderr_path, encoding="utf-8", errors="replace") as f:
        stderr_text = f.read()
    ready = None
    if os.path.exists(env["QUORVEX_DESKTOP_READY_FILE"]):
        with open(env["QUORVEX_DESKTOP_READY_FILE"], "rb") as f:
            ready = f.read()
    return text, ready, stderr_text


def findings(text, tag):
    """The page's reports "frontend info <tag> <name> <value>", by name."""
    out = {}
    pattern = re.compile(r"^\d+ desktop frontend info " + re.escape(tag) + r" (\S+) ?(.*)$")
    for line in text.splitlines():
        m = pattern.match(line)
        if m:
            out[m.group(1)] = m.group(2)
    return out


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, name, cond, info=""):
        if not cond:
            self.failures.append(f"{name}: {info}")

    def finish(self, what):
        if self.failures:
            print("FAILED:")
            for line in self.failures:
                print(" -", line)
            raise SystemExit(1)
        print(f"{what}: all checks passed")
