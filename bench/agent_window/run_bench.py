#!/usr/bin/env python3
"""Window capture latency: `capture_agent_window` in the real shell (timed in the page,
from the call to the answer) against the bare WebKitGTK floor (bare_capture: snapshot,
scale, PNG, base64, timed in C++). Both show the same embedded page in a 1440x960 window
under their own Xvfb and private D-Bus session, with temporary HOME and XDG folders.
The two programs alternate for the given number of rounds so that the load of a shared
machine falls on both alike; the samples of all rounds are pooled.

usage: run_bench.py SHELL_EXE BARE_EXE [--rounds R]
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

PREFIX = "capture-bench "
ERROR_PREFIX = "capture-bench-error "


def run_once(exe, timeout):
    with tempfile.TemporaryDirectory(prefix="orvel-capture-bench-") as home:
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "NO_AT_BRIDGE": "1",
            "QUORVEX_DESKTOP_READY_FILE": os.path.join(home, "ready"),
        })
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        stderr_path = os.path.join(home, "stderr.txt")
        ready = env["QUORVEX_DESKTOP_READY_FILE"]
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen(
                ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--", exe],
                env=env, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        deadline = time.time() + timeout
        line = ""
        try:
            while time.time() < deadline:
                if os.path.exists(ready):
                    with open(ready, encoding="utf-8", errors="replace") as f:
                        line = f.read().strip()
                    if line.startswith(ERROR_PREFIX) or (line.startswith(PREFIX) and line != PREFIX + "loading"):
                        break
                if proc.poll() is not None:
                    break
                time.sleep(0.1)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, 15)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, 9)
                    proc.wait()
        with open(stderr_path, encoding="utf-8", errors="replace") as f:
            stderr_text = f.read()
    if line.startswith(PREFIX) and line != PREFIX + "loading":
        return json.loads(line[len(PREFIX):])
    why = line[len(ERROR_PREFIX):] if line.startswith(ERROR_PREFIX) else "no result in time"
    raise RuntimeError(f"{os.path.basename(exe)}: {why}\n{stderr_text[-2000:]}")


def p95(values):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.95 * len(ordered)) - 1)]  # nearest rank


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("shell")
    parser.add_argument("bare")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=180)
    args = parser.parse_args()

    shell_runs, bare_runs = [], []
    for r in range(args.rounds):
        for exe, runs in ((args.shell, shell_runs), (args.bare, bare_runs)):
            result = run_once(exe, args.timeout)
            runs.append(result)
            print(f"round {r + 1}: {os.path.basename(exe)}: median "
                  f"{statistics.median(result['samples']):.1f} ms over {len(result['samples'])}", file=sys.stderr)

    def pooled(runs, key):
        return [v for run in runs for v in run[key]]

    shell = pooled(shell_runs, "samples")
    bare = pooled(bare_runs, "samples")
    s_png, b_png = shell_runs[-1]["png"], bare_runs[-1]["png"]
    s_view, b_view = shell_runs[-1]["viewport"], bare_runs[-1]["viewport"]

    print(f"window capture latency, {len(shell)} captures each ({args.rounds} rounds), milliseconds")
    print(f"shell viewport {s_view['w']}x{s_view['h']}, PNG {s_png['width']}x{s_png['height']} {s_png['bytes']:,} bytes; "
          f"bare viewport {b_view['w']}x{b_view['h']}, PNG {b_png['width']}x{b_png['height']} {b_png['bytes']:,} bytes")
    print()
    print("| | median (ms) | p95 (ms) | min (ms) |")
    print("|---|---:|---:|---:|")
    print(f"| shell: `capture_agent_window`, page call to answer | {statistics.median(shell):.1f} | "
          f"{p95(shell):.1f} | {min(shell):.1f} |")
    print(f"| floor: bare WebKitGTK snapshot + scale + PNG + base64 | {statistics.median(bare):.1f} | "
          f"{p95(bare):.1f} | {min(bare):.1f} |")
    print(f"| ratio shell / floor | {statistics.median(shell) / statistics.median(bare):.2f} | "
          f"{p95(shell) / p95(bare):.2f} | {min(shell) / min(bare):.2f} |")
    snap = pooled(bare_runs, "snapshot")
    encode = [total - part for run in bare_runs for total, part in zip(run["samples"], run["snapshot"])]
    print(f"| (floor) of which the engine's snapshot | {statistics.median(snap):.1f} | "
          f"{p95(snap):.1f} | {min(snap):.1f} |")
    print(f"| (floor) of which scale + PNG + base64 | {statistics.median(encode):.1f} | "
          f"{p95(encode):.1f} | {min(encode):.1f} |")
    trip = pooled(shell_runs, "roundTrip")
    parse = pooled(shell_runs, "parse")
    print(f"| (shell) a command that does nothing, page call to answer | {statistics.median(trip):.1f} | "
          f"{p95(trip):.1f} | {min(trip):.1f} |")
    print(f"| (shell) JSON.parse of an answer of the capture's size | {statistics.median(parse):.1f} | "
          f"{p95(parse):.1f} | {min(parse):.1f} |")


if __name__ == "__main__":
    main()
