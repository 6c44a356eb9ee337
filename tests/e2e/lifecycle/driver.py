#!/usr/bin/env python3
"""The shell's lifecycle end to end, run inside
`xvfb_session.py dbus-run-session`: a window
manager (openbox), a fake status-notifier watcher and host on the private session bus,
the real shell with a fresh HOME.

  driver.py <shell> <fake host> <icon png> lifecycle   close hides, second launch and tray show, tray quit
  driver.py <shell> <fake host> <icon png> sigterm     SIGTERM runs the exit steps too
  driver.py <shell> <fake host> <icon png> buttons     the window's own buttons, found on the screen
                                                       (needs a 24-bit screen of at least 1600x1200)
"""
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from shell_driver import shell_env, wait_until  # noqa: E402

EXE, HOST, ICON, SCENARIO = sys.argv[1:5]
failures = []
LOG = []
# Nothing here is timed: a deadline only ends a wait for something that will not come.
# Sanitizer builds on a loaded machine run many times slower than a plain build.
PATIENCE = 120


def check(name, cond, info=""):
    if not cond:
        failures.append(f"{name}: {info}")


def wait_for(pred, timeout=PATIENCE, what=""):
    return wait_until(what, pred, timeout)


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


def xdo(*args, quiet=False):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    if r.returncode != 0 and not quiet:
        LOG.append(f"xdotool {' '.join(args)}: exit {r.returncode} {r.stderr.strip()}")
    return r.stdout.split() if r.returncode == 0 else []


def tail(path, lines=60):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError as e:
        return f"({e})"


def x_state():
    """What the X server holds now, for a failure report."""
    out = []
    for cmd in (["xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST"],
                ["xdotool", "search", "--name", "^Orvel$"]):
        r = subprocess.run(cmd, capture_output=True, text=True)
        out.append(f"$ {' '.join(cmd)} -> {r.returncode}\n{r.stdout}{r.stderr}")
        if cmd[0] == "xdotool":
            for wid in r.stdout.split():
                s = subprocess.run(["xprop", "-id", wid, "WM_STATE", "_NET_WM_STATE", "WM_NAME"], capture_output=True,
                                   text=True)
                m = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True)
                state = re.search(r"Map State: \S+", m.stdout)
                out.append(f"window {wid}: {state.group(0) if state else m.stderr.strip()}\n{s.stdout}{s.stderr}")
    return "".join(out)


def visible_window():
    ids = xdo("search", "--onlyvisible", "--name", "^Orvel$")
    return ids[0] if ids else None


def close_through_wm(wid):
    xdo("windowactivate", "--sync", wid)
    # The window manager's own close request (_NET_CLOSE_WINDOW, as a task bar sends it):
    # openbox asks the window to close (WM_DELETE_WINDOW) exactly as for Alt+F4. A key
    # pressed through XTEST for that binding was now and then lost under load: the
    # window stayed active and shown.
    r = subprocess.run(["wmctrl", "-i", "-c", wid], capture_output=True, text=True)
    if r.returncode != 0:
        LOG.append(f"wmctrl -i -c {wid}: exit {r.returncode} {r.stderr.strip()}")


class Host:
    def __init__(self, env):
        self.p = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.lines = []
        # A reader of its own, so that a host that stays silent ends a wait at its
        # deadline with a report instead of blocking the driver.
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def expect(self, prefix, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"fake host to say {prefix!r}") from None
            if line is None:
                raise RuntimeError(f"fake host ended with {self.p.wait()}; seen: {self.lines!r}")
            self.lines.append(line)
            LOG.append(line[:400])
            if line.startswith(prefix):
                return line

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
        env = shell_env(home, GTK_USE_PORTAL="0")
        # Every process's own output goes to a file: a pipe nobody reads can fill up and
        # stop the writer, and the files are what a failure report shows.
        wm_log = os.path.join(home, "openbox.log")
        shell_log = os.path.join(home, "shell-stderr.txt")
        with open(wm_log, "wb") as out:
            wm = subprocess.Popen(["openbox"], env=env, stdout=out, stderr=out)
        host = Host(env)
        shell = None

        def window_manager():
            if wm.poll() is not None:
                raise RuntimeError(f"openbox ended with {wm.returncode}")
            return "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
                                                 text=True).stdout

        try:
            wait_for(window_manager, what="window manager")
            host.expect("watcher ready")
            with open(shell_log, "wb") as err:
                shell = subprocess.Popen([EXE], env=env, stdout=subprocess.DEVNULL, stderr=err)
            wait_for(lambda: os.path.exists(env["QUORVEX_DESKTOP_READY_FILE"]) or shell.poll() is not None,
                     what="ready file")
            check("shell runs", shell.poll() is None, f"exit {shell.poll()}")
            props = host.expect("properties")
            layout = host.expect("layout")
            if SCENARIO == "lifecycle":
                lifecycle(env, host, shell, props, layout)
            elif SCENARIO == "buttons":
                buttons(shell)
            else:
                sigterm(shell)
        except (TimeoutError, RuntimeError, subprocess.TimeoutExpired) as e:
            failures.append(f"gave up waiting: {e}; host said {[line[:300] for line in host.lines]}")
        finally:
            if failures:
                failures.append("X server now:\n" + x_state())
            if shell and shell.poll() is None:
                shell.kill()
            host.p.kill()
            wm.kill()
            if failures:
                failures.append(f"shell (exit {shell.poll() if shell else None}) stderr, last lines:\n{tail(shell_log)}")
                failures.append(f"openbox (exit {wm.wait()}) said:\n{tail(wm_log)}")
                failures.append("driver log:\n" + "\n".join(LOG[-60:]))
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

    second = subprocess.run([EXE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=PATIENCE)
    check("second launch exits by itself", second.returncode == 0,
          f"{second.returncode}: {second.stderr.decode(errors='replace')[-3000:]}")
    wait_for(visible_window, what="shown by second launch")
    check("shown and focused by second launch",
          wait_for(lambda: xdo("getactivewindow") == [wid], what="focus") is True, xdo("getactivewindow"))

    close_through_wm(wid)
    wait_for(lambda: visible_window() is None, what="hidden again")
    host.send("activate")
    host.expect("ok activate")
    wait_for(visible_window, what="shown by the tray's activation")

    kids = descendants(shell.pid)
    check("the web view's helpers run as descendants", len(kids) > 0, kids)
    host.send("click 2")  # "tray-quit"
    host.expect("ok click")
    code = shell.wait(PATIENCE)
    check("tray quit exits with code 0", code == 0, code)
    check("no descendant left", wait_for(lambda: all(gone(k) for k in kids), what="descendants") is True, kids)


def sigterm(shell):
    wait_for(lambda: descendants(shell.pid), what="web view helpers")
    kids = descendants(shell.pid)
    shell.send_signal(signal.SIGTERM)
    code = shell.wait(PATIENCE)
    check("SIGTERM exits with code 0", code == 0, code)
    check("no descendant left", wait_for(lambda: all(gone(k) for k in kids), what="descendants") is True, kids)


# The page's background and the buttons' colours, as the shell draws them.
PAGE = (0x0b, 0x0d, 0x10)
BUTTONS = {"close": (0xf2, 0x5f, 0x5c), "minimize": (0xff, 0xc4, 0x3d), "zoom": (0x3b, 0xb2, 0x73)}
BAND = 44


def screenshot():
    out = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", out)
    return int(m.group(1)), out[m.end():]


def geometry(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    return [int(re.search(pattern + r":\s+(-?\d+)", info).group(1))
            for pattern in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]


def on_screen(wid):
    """The page's top-left corner on the screen and each button's box relative to it,
    found by colour in a screenshot; None while they are not all there."""
    wx, wy, ww, wh = geometry(wid)
    width, px = screenshot()

    def at(x, y):
        i = (y * width + x) * 3
        return tuple(px[i:i + 3])

    # GTK draws its frame around the page; the page starts at its first own pixel.
    left = next((x for x in range(wx, wx + ww) if at(x, wy + wh // 2) == PAGE), None)
    top = next((y for y in range(wy, wy + wh) if at(wx + ww // 2, y) == PAGE), None)
    if left is None or top is None:
        return None

    def distance(a, b):
        return sum((p - q) ** 2 for p, q in zip(a, b))

    # A pixel belongs to a button when it is nearer a button's colour than the page's
    # (a rim pixel that is more button than page). Each button is one connected piece,
    # named by the colour its most common pixel is nearest to.
    references = {"page": PAGE, **BUTTONS}

    def nearest(p):
        return min(references, key=lambda name: distance(p, references[name]))

    region = {(x, y) for y in range(top, top + BAND + 20) for x in range(left, left + 150)
              if nearest(at(x, y)) != "page"}
    boxes = {}
    while region:
        todo = [region.pop()]
        piece = []
        while todo:
            x, y = todo.pop()
            piece.append((x, y))
            for n in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if n in region:
                    region.remove(n)
                    todo.append(n)
        fill = max(set(at(x, y) for x, y in piece), key=lambda c: sum(1 for x, y in piece if at(x, y) == c))
        xs, ys = [x for x, _ in piece], [y for _, y in piece]
        boxes.setdefault(nearest(fill), []).append(
            (min(xs) - left, min(ys) - top, max(xs) - min(xs) + 1, max(ys) - min(ys) + 1))
    if sorted(boxes) != sorted(BUTTONS) or any(len(b) != 1 for b in boxes.values()):
        return None
    boxes = {name: b[0] for name, b in boxes.items()}
    return (left - wx, top - wy, left, top), boxes


def laid_out(found):
    """x = 15, 15 + s, 15 + 2s, each centred in the top 44-pixel band (a half pixel either
    way for an odd height)."""
    if not found:
        return False
    _, boxes = found
    xs = [boxes[n][0] for n in ("close", "minimize", "zoom")]
    s = xs[1] - xs[0]
    return xs[0] == 15 and s > 0 and xs[2] - xs[1] == s and all(
        abs(2 * y + h - BAND) <= 1 for _, y, _, h in boxes.values())


def click(found, name):
    (_, _, left, top), boxes = found
    x, y, w, h = boxes[name]
    xdo("mousemove", "--sync", str(left + x + w // 2), str(top + y + h // 2))
    xdo("click", "1")


def window_state(wid, prop):
    return subprocess.run(["xprop", "-id", wid, prop], capture_output=True, text=True).stdout


def buttons(shell):
    wid = wait_for(visible_window, what="visible window")
    check("the title the window manager lists", '"Orvel"' in window_state(wid, "_NET_WM_NAME"),
          window_state(wid, "_NET_WM_NAME"))
    found = None
    try:
        found = wait_for(lambda: (lambda f: f if laid_out(f) else None)(on_screen(wid)), PATIENCE, "buttons laid out")
    except TimeoutError:
        check("buttons at 15, 15 + s, 15 + 2s, centred in the band", False, on_screen(wid))
        return
    (frame_left, frame_top, _, _), boxes = found
    check("no title bar above the page", frame_top == frame_left, found)
    LOG.append(f"buttons {boxes}")

    click(found, "minimize")
    wait_for(lambda: "Iconic" in window_state(wid, "WM_STATE"), what="iconified by the minimise button")
    xdo("windowactivate", "--sync", wid)
    wait_for(lambda: "Normal" in window_state(wid, "WM_STATE"), what="shown again")

    found = wait_for(lambda: (lambda f: f if laid_out(f) else None)(on_screen(wid)), PATIENCE, "buttons after restore")
    click(found, "zoom")
    maximised = ("_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
    wait_for(lambda: all(m in window_state(wid, "_NET_WM_STATE") for m in maximised), what="maximised by zoom")
    try:
        # The resize laid the buttons out again, in the new size.
        found = wait_for(lambda: (lambda f: f if laid_out(f) and f[0][2:] != found[0][2:] else None)(on_screen(wid)),
                         PATIENCE, "buttons when maximised")
    except TimeoutError:
        check("maximised: buttons at 15, 15 + s, 15 + 2s, centred in the band", False, on_screen(wid))
        return
    click(found, "zoom")
    wait_for(lambda: not any(m in window_state(wid, "_NET_WM_STATE") for m in maximised), what="unmaximised by zoom")

    found = wait_for(lambda: (lambda f: f if laid_out(f) else None)(on_screen(wid)), PATIENCE, "buttons after unmaximise")
    click(found, "close")
    wait_for(lambda: visible_window() is None, what="hidden by the close button")
    check("closing with our button keeps the process", shell.poll() is None)


if __name__ == "__main__":
    main()
