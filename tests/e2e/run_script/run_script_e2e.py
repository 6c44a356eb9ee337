#!/usr/bin/env python3
"""scripts/run end to end, without a display, starting an already built shell.

  run_script_e2e.py <scripts/run> <shell>

For each signal and each receiver (the script, the script's process group, the pid the
script printed): the script says the page is ready and prints the shell's own pid, shows
only its own lines (the rest goes to the log it names), starts no accessibility bus, and
after the signal no process of the run is left. The processes of a run are found by a
marker in their environment that only this run's processes inherit."""
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from shell_driver import shell_env  # noqa: E402

SCRIPT, EXE = sys.argv[1:3]
# Deadlines only end a wait for something that will not come; a sanitizer build on a
# loaded machine starts many times slower than a plain one.
PATIENCE = 300

CASES = [(receiver, sig) for receiver in ("script", "group", "shell")
         for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]


def marked(marker):
    """pid -> command name of every process whose environment holds `marker`."""
    found = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{d}/comm") as f:
                found[int(d)] = f.read().strip()
        except OSError:
            pass
    return found


def run_case(receiver, sig):
    name = f"{signal.Signals(sig).name} to the {receiver}"
    problems = []
    with tempfile.TemporaryDirectory(prefix="orvel-run-e2e-") as home:
        log = os.path.join(home, "run.log")
        marker_name, marker_value = "ORVEL_RUN_E2E", uuid.uuid4().hex
        marker = f"{marker_name}={marker_value}".encode()
        env = shell_env(home, ORVEL_RUN_EXE=EXE, ORVEL_RUN_LOG=log, **{marker_name: marker_value})
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QUORVEX_DESKTOP_READY_FILE", None)
        proc = subprocess.Popen(["bash", SCRIPT], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)
        lines = queue.Queue()

        def read():
            for line in proc.stdout:
                lines.put(line.rstrip("\n"))
            lines.put(None)

        threading.Thread(target=read, daemon=True).start()
        shown, shell_pid = [], None
        try:
            while shell_pid is None:
                line = lines.get(timeout=PATIENCE)
                if line is None:
                    raise RuntimeError("the script ended before it said the shell is running")
                shown.append(line)
                if m := re.match(r"run: the shell is running \(pid (\d+)\)", line):
                    shell_pid = int(m.group(1))
            run = marked(marker)
            if os.path.realpath(f"/proc/{shell_pid}/exe") != os.path.realpath(EXE):
                problems.append(f"pid {shell_pid} is not the shell but {run.get(shell_pid)!r}; the run: {run}")
            for needed in ("Xvfb", "dbus-daemon"):
                if needed not in run.values():
                    problems.append(f"no {needed} among the run's processes {run}")
            a11y = {p: c for p, c in run.items() if c.startswith("at-spi")}
            if a11y:
                problems.append(f"the accessibility bus was started: {a11y}")

            if receiver == "script":
                os.kill(proc.pid, sig)
            elif receiver == "group":
                os.killpg(proc.pid, sig)
            else:
                os.kill(shell_pid, sig)
            proc.wait(timeout=PATIENCE)
        except (queue.Empty, subprocess.TimeoutExpired, RuntimeError) as e:
            problems.append(f"{type(e).__name__} {e}")
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            left = marked(marker)
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        while (line := lines.get(timeout=PATIENCE)) is not None:
            shown.append(line)
        if left:
            problems.append(f"left running after the script ended: {left}")
        if not any(line.startswith("run: the page reported ready") for line in shown):
            problems.append("the script never said the page is ready")
        if f"run: output of the shell, the X server and D-Bus: {log}" not in shown:
            problems.append("the log file is not named")
        noise = [line for line in shown if not line.startswith("run: ")]
        if noise:
            problems.append(f"lines that belong in the log: {noise[:10]}")
        if problems:
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    tail = f.read()[-3000:]
            except OSError as e:
                tail = str(e)
            problems.append("screen:\n    " + "\n    ".join(shown) + "\n  log tail:\n" + tail)
    return name, problems


def main():
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda case: run_case(*case), CASES))
    failed = False
    for name, problems in results:
        if problems:
            failed = True
            print(f"FAILED {name}:")
            for p in problems:
                print("  -", p)
        else:
            print(f"ok {name}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
