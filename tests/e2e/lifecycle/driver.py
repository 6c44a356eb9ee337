#!/usr/bin/env python3
"""The shell's lifecycle end to end, run inside `xvfb-run -a dbus-run-session`: a window
manager (openbox), a fake status-notifier watcher and host on the private session bus,
the real shell with a fresh HOME.

  driver.py <shell> <fake host> <icon png> lifecycle   close hides, second launch and tray show, tray quit
  driver.py <shell> <fake host> <icon png> sigterm     SIGTERM runs the exit steps too
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

EXE, HOST, ICON, SCENARIO = sys.argv[1:5]
failures = []
LOG = []


def check(name, cond, info=""):
    if not cond:
        failures.append(f"{name}: {info}")


def wait_for(pred, timeout=30, what=""):
    """Polls a condition the system offers no event for (X window state, /proc)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise TimeoutError(what)


def descendants(root):
    parents = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    s = f.read()
                parents[int(d)] = int(s[s.rfind(")") + 2:].split()[1])
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        for c, pp in parents.items():
            if pp == p and c not in out:
                out.append(c)
                todo.append(c)
    return out


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            s = f.read()
        return s[s.rfind(")") + 2] == "Z"
    except OSError:
        return True


def xdo(*args):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return r.stdout.split() if r.returncode == 0 else []


def visible_window():
    ids = xdo("search", "--onlyvisible", "--name", "^Orvel$")
    return ids[0] if ids else None


def close_through_wm(wid):
    xdo("windowactivate", "--sync", wid)
    # Openbox closes the active window on Alt+F4 by asking it (WM_DELETE_WINDOW).
    xdo("key", "--clearmodifiers", "alt+F4")


class Host:
    def __init__(self, env):
        self.p = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.lines = []

    def expect(self, prefix, timeout=30):
        # readline blocks until the host prints; the host answers every command.
        deadline = time.time() + timeout
        while time.time() < deadline:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError("fake host ended; seen: " + repr(self.lines))
            line = line.rstrip("\n")
            self.lines.append(line)
            LOG.append(line[:400])
            if line.startswith(prefix):
                return line
        raise TimeoutError(prefix)

    def send(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()


def expected_pixmap():
    rgba = subprocess.run(["convert", ICON, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    argb = bytearray()
    for i in range(0, len(rgba), 4):
        argb += bytes([rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]])
    return bytes(argb)


def pixmap_bytes(properties_line):
    """(width, height, bytes) of the first IconPixmap entry as GVariant prints it."""
    m = re.search(r"'IconPixmap': <\[\((\d+), (\d+), \[byte ([^\]]*)\]\)\]>", properties_line)
    if not m:
        return None
    return int(m.group(1)), int(m.group(2)), bytes(int(x, 16) for x in m.group(3).split(", "))


def main():
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as home:
        env = dict(os.environ)
        env.update({
            "HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "NO_AT_BRIDGE": "1", "GTK_USE_PORTAL": "0",
            "QUORVEX_DESKTOP_READY_FILE": os.path.join(home, "ready"),
        })
        wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        host = Host(env)
        shell = None
        try:
            wait_for(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
                                            text=True).stdout.find("window id") >= 0, what="window manager")
            host.expect("watcher ready")
            shell = subprocess.Popen([EXE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait_for(lambda: os.path.exists(env["QUORVEX_DESKTOP_READY_FILE"]) or shell.poll() is not None,
                     60, "ready file")
            check("shell runs", shell.poll() is None, shell.stderr.read().decode() if shell.poll() is not None else "")
            props = host.expect("properties")
            layout = host.expect("layout")
            if SCENARIO == "lifecycle":
                lifecycle(env, host, shell, props, layout)
            else:
                sigterm(shell)
        except (TimeoutError, RuntimeError) as e:
            failures.append(f"gave up waiting: {e}; host said {host.lines}")
        finally:
            if shell and shell.poll() is None:
                shell.kill()
            host.p.kill()
            wm.kill()
    if failures:
        print("FAILED " + SCENARIO)
        for f in failures:
            print("  " + f)
        sys.exit(1)
    print("ok " + SCENARIO)
    if os.environ.get("ORVEL_E2E_VERBOSE"):
        print("\n".join(LOG))


def lifecycle(env, host, shell, props, layout):
    check("item id", "'Id': <'quorvex-tray'>" in props, props)
    check("no title text", "'Title': <''>" in props, props)
    check("tooltip title", re.search(r"'ToolTip': <\('', @?a?\(?.*'Orvel', ''\)>", props) is not None, props)
    check("left click is not the menu", "'ItemIsMenu': <false>" in props, props)
    check("menu path", "'Menu': <objectpath '/MenuBar'>" in props, props)
    pix = pixmap_bytes(props)
    want = expected_pixmap()
    check("icon pixmap is the window icon in ARGB32, network order", pix is not None and pix[0] == 32 and pix[1] == 32
          and pix[2] == want, props[:300])
    labels = re.findall(r"'label': <'([^']*)'>", layout)
    check("menu items in order", labels == ["显示 Orvel", "退出 Orvel"], layout)
    check("menu items enabled", layout.count("'enabled': <true>") == 2, layout)
    check("no shortcuts", "shortcut" not in layout, layout)

    wid = wait_for(visible_window, what="visible window")
    close_through_wm(wid)
    wait_for(lambda: visible_window() is None, what="hidden after close")
    check("close keeps the process", shell.poll() is None)

    second = subprocess.run([EXE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    check("second launch exits by itself", second.returncode == 0, second.returncode)
    wait_for(visible_window, what="shown by second launch")
    check("shown and focused by second launch",
          wait_for(lambda: xdo("getactivewindow") == [wid], 10, "focus") is True, xdo("getactivewindow"))

    close_through_wm(wid)
    wait_for(lambda: visible_window() is None, what="hidden again")
    host.send("activate")
    host.expect("ok activate")
    wait_for(visible_window, what="shown by the tray's activation")

    kids = descendants(shell.pid)
    check("the web view's helpers run as descendants", len(kids) > 0, kids)
    host.send("click 2")  # "tray-quit"
    host.expect("ok click")
    code = shell.wait(30)
    check("tray quit exits with code 0", code == 0, code)
    check("no descendant left", wait_for(lambda: all(gone(k) for k in kids), 10, "descendants") is True, kids)


def sigterm(shell):
    wait_for(lambda: descendants(shell.pid), what="web view helpers")
    kids = descendants(shell.pid)
    shell.send_signal(signal.SIGTERM)
    code = shell.wait(30)
    check("SIGTERM exits with code 0", code == 0, code)
    check("no descendant left", wait_for(lambda: all(gone(k) for k in kids), 10, "descendants") is True, kids)


if __name__ == "__main__":
    main()
