#!/usr/bin/env python3
"""Window capture latency: `capture_agent_window` in the real shell (timed in the page,
from the call to the answer) against the bare WebKitGTK floor (bare_capture: snapshot,
scale, PNG, base64, timed in C++). Both show the same embedded page in a 1440x960 window
under their own Xvfb and private D-Bus session, with temporary HOME and XDG folders.
The two programs alternate for the given number of rounds, in an order rotating from
round to round, so that the load of a shared machine falls on both alike; the samples of
all rounds are pooled.

Both programs carry the main-thread probe (bench/common/main_thread_probe.cpp): for each
capture cycle (snapshot request to the next) the time the main thread spent outside
poll() and its longest single stretch there. The shell's page then times small calls,
setTimeout(0) delays and animation frames, each at idle, during a capture flood (one
capture in flight at a time) and during a concurrent one (64 in flight).

With --baseline-shell, a second build of the shell (an earlier commit, with the same
page) joins the rotation and its page figures are printed beside the shell's.

usage: run_bench.py SHELL_EXE BARE_EXE [--rounds R] [--baseline-shell EXE]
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "e2e"))
from shell_driver import shell_env, stop  # noqa: E402

# The page's PARALLEL, WARMUP and CAPTURES: the probe keeps the cycles of the timed captures but
# the last, whose cycle the next phase's work would end.
PARALLEL = 64
WARMUP = 3
CAPTURES = 50
PREFIX = "capture-bench "
ERROR_PREFIX = "capture-bench-error "


def run_once(exe, timeout):
    with tempfile.TemporaryDirectory(prefix="orvel-capture-bench-") as home:
        env = shell_env(
            home,
            XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
            ORVEL_BENCH_PROBE_FILE=os.path.join(home, "probe.json"),
            ORVEL_BENCH_PROBE_MARKS=str(WARMUP + CAPTURES),
            ORVEL_BENCH_PROBE_SKIP=str(WARMUP),
        )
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
            stop(proc)
        with open(stderr_path, encoding="utf-8", errors="replace") as f:
            stderr_text = f.read()
        probe = None
        if os.path.exists(env["ORVEL_BENCH_PROBE_FILE"]):
            with open(env["ORVEL_BENCH_PROBE_FILE"], encoding="utf-8") as f:
                probe = json.load(f)
    if line.startswith(PREFIX) and line != PREFIX + "loading":
        result = json.loads(line[len(PREFIX):])
        if probe is None:
            raise RuntimeError(f"{os.path.basename(exe)}: the main-thread probe wrote nothing")
        result["probe"] = probe
        return result
    why = line[len(ERROR_PREFIX):] if line.startswith(ERROR_PREFIX) else "no result in time"
    raise RuntimeError(f"{os.path.basename(exe)}: {why}\n{stderr_text[-2000:]}")


def p90(values):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.9 * len(ordered)) - 1)]  # nearest rank


def row(label, values, digits=1):
    return (f"| {label} | {statistics.median(values):.{digits}f} | {p90(values):.{digits}f} | "
            f"{min(values):.{digits}f} | {statistics.mean(values):.{digits + 1}f} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("shell")
    parser.add_argument("bare")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--timeout", type=float, default=180)
    parser.add_argument("--baseline-shell")
    args = parser.parse_args()

    load_at_start = os.getloadavg()
    shell_runs, bare_runs, baseline_runs = [], [], []
    programs = [(args.shell, shell_runs), (args.bare, bare_runs)]
    if args.baseline_shell:
        programs.append((args.baseline_shell, baseline_runs))
    n = len(programs)
    for r in range(args.rounds):
        for exe, runs in programs[r % n:] + programs[:r % n]:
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
    print("| | median (ms) | p90 (ms) | min (ms) | mean (ms) |")
    print("|---|---:|---:|---:|---:|")
    print(row("shell: `capture_agent_window`, page call to answer", shell))
    print(row("floor: bare WebKitGTK snapshot + scale + PNG + base64", bare))
    print(f"| ratio shell / floor | {statistics.median(shell) / statistics.median(bare):.2f} | "
          f"{p90(shell) / p90(bare):.2f} | {min(shell) / min(bare):.2f} | "
          f"{statistics.mean(shell) / statistics.mean(bare):.2f} |")
    snap = pooled(bare_runs, "snapshot")
    encode = [total - part for run in bare_runs for total, part in zip(run["samples"], run["snapshot"])]
    print(row("(floor) of which the engine's snapshot", snap))
    print(row("(floor) of which scale + PNG + base64", encode))
    print(row("(shell) a command that does nothing, page call to answer", pooled(shell_runs, "roundTrip")))
    print(row("(shell) JSON.parse of an answer of the capture's size", pooled(shell_runs, "parse")))

    def probe(runs, key):
        return [v for run in runs for v in run["probe"][key]]

    cycles = len(probe(shell_runs, "busy_ms"))
    print()
    print(f"main thread per capture cycle (snapshot request to the next), {cycles} cycles each, milliseconds")
    print()
    print("| | median (ms) | p90 (ms) | min (ms) | mean (ms) |")
    print("|---|---:|---:|---:|---:|")
    for name, runs in (("shell", shell_runs), ("floor", bare_runs)):
        print(row(f"{name}: time outside poll() per capture", probe(runs, "busy_ms")))
        print(row(f"{name}: longest single stretch outside poll()", probe(runs, "longest_ms")))
        print(row(f"{name}: CPU time of the main thread outside poll() per capture", probe(runs, "cpu_ms")))
        print(row(f"{name}: the cycle's wall time", probe(runs, "cycle_ms")))

    def phase(runs, key, part):
        values = []
        for run in runs:
            v = run[key][part]
            values += v["samples"] if isinstance(v, dict) else v
        return values

    def flood_captures(runs, key, count="captures"):
        return sum(run[key][count] for run in runs)

    shells = [("shell", shell_runs)] + ([("baseline shell", baseline_runs)] if baseline_runs else [])
    for name, runs in shells:
        print()
        print(f"{name}: the page at idle, during a capture flood (captures back to back) and during a "
              f"concurrent flood ({PARALLEL} captures in flight), milliseconds")
        print()
        print("| | median (ms) | p90 (ms) | min (ms) | mean (ms) |")
        print("|---|---:|---:|---:|---:|")
        for key, label in (("calls", "`plugin:app|version`, page call to answer"),
                           ("timers", "setTimeout(0), call to callback"),
                           ("frames", "requestAnimationFrame interval")):
            print(row(f"{label}, idle", phase(runs, key, "idle")))
            print(row(f"{label}, capture flood ({flood_captures(runs, key)} captures in all)",
                      phase(runs, key, "flooded")))
            concurrent = phase(runs, key, "concurrent")
            if concurrent:
                print(row(f"{label}, concurrent flood ({flood_captures(runs, key, 'concurrentCaptures')} "
                          f"captures in all)", concurrent))
            else:
                print(f"| {label}, concurrent flood | no sample in any run | | | |")
        for part in ("idle", "flooded", "concurrent"):
            means = [run["calls"][part]["mean"] * 1000 for run in runs]
            print(f"| `plugin:app|version` back to back, mean of each launch, {part} (µs) | "
                  f"{statistics.median(means):.0f} | {p90(means):.0f} | {min(means):.0f} | "
                  f"{statistics.mean(means):.0f} |")
    print()
    print(f"load average at the start {load_at_start[0]:.1f} {load_at_start[1]:.1f} {load_at_start[2]:.1f}, "
          f"at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
