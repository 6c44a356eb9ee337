#!/usr/bin/env python3
"""Peak resident memory of a whole self-update in the shell, at two release sizes.

Uses the update end-to-end test's builds (build them with the default preset first):

    bench/update/run_update_memory.py [--build build/default] [--rounds 10]

Two releases of 1.9.9 are packaged, one whose tree carries 30 MiB of incompressible
resources and one carrying 296 MiB (its archive just below the 300 MiB cap), and served
over loopback HTTPS by the end-to-end test's two mirrors. Each round starts a fresh
1.9.8 install under Xvfb for each size, the order rotating; its page checks, installs
(check, mirror probe, download, verification, install) and the shell restarts into
1.9.9. Meanwhile the shell's process (the UI process, where the update runs) is sampled
every 5 ms: its high-water resident set (VmHWM) when the first request for the release
reaches a mirror (the idle figure: start-up, page load and the check), and the highest
value seen until the restart's exec replaces the image (the peak of the whole update:
the check, probes, transfer, verification and install).
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "updates"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from run_update_e2e import read  # noqa: E402
from shell_driver import stop  # noqa: E402
from run_update_bench import launch, make_releases, p90  # noqa: E402

SIZES = {"30 MiB": 30 << 20, "300 MiB": 296 << 20}


def hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def find_shell(exe):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == exe:
                    return int(entry)
            except OSError:
                pass
    return None


def shell_image(proc, install, deadline):
    """The started shell's pid and the inode of its executable: the restart's exec replaces
    the image under the same pid, and the executable's inode changes."""
    pid = None
    while pid is None and time.time() < deadline and proc.poll() is None:
        pid = find_shell(f"{install}/orvel")
        time.sleep(0.002)
    return pid, os.stat(f"/proc/{pid}/exe").st_ino


def restarted_page(proc, log, deadline):
    """Whether the restarted shell's page reported ready."""
    while time.time() < deadline and proc.poll() is None and "frontend info e2e ready_at " not in read(log):
        time.sleep(0.05)
    return "frontend info e2e ready_at " in read(log)


def update_round(work, name, tree, mirrors, pubkey):
    seen = [len(m.log) for m in mirrors]

    def download_began():
        return any("/releases/" in e for m, n in zip(mirrors, seen) for e in m.log[n:])

    proc, home, install, log = launch(work, name, tree, mirrors, pubkey)
    idle = peak = None
    try:
        deadline = time.time() + 300
        pid, image = shell_image(proc, install, deadline)
        highest = 0
        while time.time() < deadline and proc.poll() is None and "frontend info e2e ready_at " not in read(log):
            value = hwm_kib(pid)
            try:
                same = os.stat(f"/proc/{pid}/exe").st_ino == image
            except OSError:
                same = False
            if value is None or not same:
                peak = highest if idle is not None else None
                break
            # Reclaim of mapped file pages can lower the reported mark; the most seen counts.
            highest = max(highest, value)
            if idle is None and download_began():
                idle = value
            time.sleep(0.005)
        restarted = restarted_page(proc, log, deadline)
    finally:
        stop(proc)
    shutil.rmtree(home, ignore_errors=True)
    if not restarted or idle is None or peak is None:
        return None
    return idle / 1024, peak / 1024


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--rounds", type=int, default=10)
    args = p.parse_args()
    exes = os.path.join(args.build, "tests", "e2e", "updates")

    with tempfile.TemporaryDirectory() as work:
        pubkey, setups = make_releases(work, exes, SIZES)

        labels = list(SIZES)
        idles = {label: [] for label in labels}
        peaks = {label: [] for label in labels}
        load_start = os.getloadavg()
        for n in range(args.rounds):
            order = labels if n % 2 == 0 else labels[::-1]
            for label in order:
                tree, mirrors, _ = setups[label]
                for attempt in range(3):
                    measured = update_round(work, f"{n}-{label.split()[0]}-{attempt}", tree, mirrors, pubkey)
                    if measured:
                        break
                else:
                    raise SystemExit(f"round {n + 1}, {label}: three updates without a measure")
                idles[label].append(measured[0])
                peaks[label].append(measured[1])
            print(f"round {n + 1}: " + ", ".join(
                f"{label}: idle {idles[label][-1]:.1f} MiB, update peak {peaks[label][-1]:.1f} MiB" for label in labels),
                flush=True)
        load_end = os.getloadavg()

    print(f"\n{args.rounds} rounds, load average {load_start[0]:.1f} {load_start[1]:.1f} {load_start[2]:.1f} at the "
          f"start, {load_end[0]:.1f} {load_end[1]:.1f} {load_end[2]:.1f} at the end")
    print("| release (archive bytes) | idle VmHWM, median (MiB) | update peak, median (MiB) | p90 (MiB) | "
          "peak − idle, median (MiB) |")
    print("|---|---:|---:|---:|---:|")
    for label in labels:
        diffs = [pk - idle for pk, idle in zip(peaks[label], idles[label])]
        print(f"| {label} ({setups[label][2]:,}) | {statistics.median(idles[label]):.1f} | "
              f"{statistics.median(peaks[label]):.1f} | {p90(peaks[label]):.1f} | {statistics.median(diffs):.1f} |")
    if len(labels) == 2:
        a, b = (statistics.median(peaks[label]) for label in labels)
        print(f"difference of the median peaks, 300 MiB − 30 MiB: {b - a:.1f} MiB")


if __name__ == "__main__":
    main()
