#!/usr/bin/env python3
"""End-to-end test of the voice remote: the real shell with its page, BlueZ mocked by
python-dbusmock on a private bus that the shell uses as its system bus.

The page connects; the remote (already connected to the system) is adopted, its audio
notification reaches the page, the page reloads, which gives the remote up, connects
again, and an exit request gives it up once more before the process ends."""
import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from shell_driver import SESSION_BUS_CONFIG, Checks, findings, launch  # noqa: E402

EXE = sys.argv[1]
MOCK = sys.argv[2]
ADDRESS_DEV = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"
AUDIO = ADDRESS_DEV + "/service0040/char0044"
CONTROL = ADDRESS_DEV + "/service0040/char0047"
FOCUS_TAKER = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
w = Gtk.Window(title="focus taker")
w.connect("destroy", Gtk.main_quit)
w.show_all()
w.present()
Gtk.main()
"""
checks = Checks()
check = checks.check


def gdbus(address, path, method, *args):
    return subprocess.run(["gdbus", "call", "--address", address, "--dest", "org.bluez", "--object-path", path,
                           "--method", method, *args], check=True, capture_output=True, text=True).stdout


def calls(address, path, method):
    out = gdbus(address, path, "org.freedesktop.DBus.Mock.GetMethodCalls", method)
    # One "(time, [arguments])" per call; gdbus names the type of the first one only.
    return len(re.findall(r"\((?:uint64 )?\d+, (?:@av )?\[", out))


def shell_pids():
    """The processes running this test's own shell executable (no other test runs it)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0] == EXE.encode():
                    out.append(int(entry))
        except OSError:
            continue
    return out


# The shell's system bus: a session bus's rules, and nothing started on demand.
bus = subprocess.Popen(["dbus-daemon", f"--config-file={SESSION_BUS_CONFIG}", "--nofork", "--print-address=1"],
                       stdout=subprocess.PIPE, text=True)
address = bus.stdout.readline().strip()
env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", MOCK], env=env,
                        stdout=subprocess.DEVNULL)
try:
    # The mock is up once it answers.
    subprocess.run(["gdbus", "wait", "--address", address, "--timeout", "30", "org.bluez"], check=True)
    gdbus(address, "/", "org.bluez.Mock.AddAdapter", "hci0", "desk")
    gdbus(address, "/", "org.bluez.Mock.AddRemote", "hci0", "AA:BB:CC:DD:EE:01", "Mi RC", "true", "full")

    state = {"audio_sent": False, "stop_after_reload": None, "terminated": False, "focus_taker": None,
             "takers": 0}

    def display_env():
        """The shell's own environment: its display, its session bus, its temporary home."""
        with open(f"/proc/{shell_pids()[0]}/environ", "rb") as e:
            return {k.decode(): v.decode() for k, _, v in (item.partition(b"=") for item in e.read().split(b"\0"))
                    if k}

    def take_focus():
        """A window of another program on the shell's display takes the keyboard focus."""
        return subprocess.Popen(["/usr/bin/python3", "-c", FOCUS_TAKER], env=display_env())

    def progress(text):
        f = findings(text, "remote")
        if state["takers"] == 0 and "load1.waitingForBlur" in f:
            state["focus_taker"] = take_focus()
            state["takers"] = 1
        events = [v for k, v in f.items() if k.startswith("load1.event")]
        if not state["audio_sent"] and any('"connected"' in e for e in events):
            gdbus(address, "/", "org.bluez.Mock.Notify", AUDIO, "[1, 2, 255]")
            state["audio_sent"] = True
        if state["stop_after_reload"] is None and "load2.waitingForFocus" in f:
            # Nothing but the page load can have given the remote up by now.
            state["stop_after_reload"] = calls(address, AUDIO, "StopNotify")
            state["focus_taker"].terminate()
            state["focus_taker"].wait(10)
            state["focus_taker"] = None
            # The focus goes back to the shell's window.
            subprocess.run(["xdotool", "search", "--name", "^Orvel$", "windowfocus"], env=display_env(), check=False)
        if state["takers"] == 1 and "load2.focusBack" in f:
            state["focus_taker"] = take_focus()
            state["takers"] = 2
        load2 = [v for k, v in f.items() if k.startswith("load2.event")]
        if not state["terminated"] and any('"connected"' in e for e in load2):
            # An exit request, as the desktop's session would send it.
            for pid in shell_pids():
                os.kill(pid, signal.SIGTERM)
            state["terminated"] = True
        return False

    with tempfile.TemporaryDirectory() as home:
        text, ready, stderr_text = launch(EXE, home, progress, {"DBUS_SYSTEM_BUS_ADDRESS": address})
    f = findings(text, "remote")
    focused = f.get("load1.focused")
    check("page ready", ready == b"remote-e2e\n", repr(ready) + stderr_text[-2000:])
    check("a write outside the allow-list is refused", f.get("load1.badWrite") == "遥控器控制指令无效", f.get("load1.badWrite"))
    check("the page is not focused", focused == "false", focused)
    check("connected", f.get("load1.event1") == '{"kind":"connected","name":"Mi RC"}', text[-3000:])
    check("audio bytes", f.get("load1.event2") == '{"bytes":[1,2,255],"kind":"audio"}', f.get("load1.event2"))
    check("the page load gave the remote up", state["stop_after_reload"] == 1, repr(state["stop_after_reload"]))
    check("connected again after the reload", f.get("load2.event1") == '{"kind":"connected","name":"Mi RC"}',
          f.get("load2.event1"))
    check("the exit request reached the shell", state["terminated"])
    stops = calls(address, CONTROL, "StopNotify")
    check("the exit gave the remote up before the process ended", stops == 2, repr(stops))
    check("the system keeps its link", "true" in gdbus(address, ADDRESS_DEV, "org.freedesktop.DBus.Properties.Get",
                                                        "org.bluez.Device1", "Connected"))
finally:
    if "state" in dir() and state["focus_taker"] is not None:
        state["focus_taker"].terminate()
        state["focus_taker"].wait(10)
    mock.terminate()
    mock.wait(10)
    bus.terminate()
    bus.wait(10)

if checks.failures:
    print("\n".join(checks.failures))
    sys.exit(1)
print("remote e2e: all checks passed")
