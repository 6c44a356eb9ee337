#!/usr/bin/env python3
"""Where the resident memory of a whole self-update goes, step by step.

Uses the same builds and releases as run_update_memory.py (build the default preset first):

    bench/update/update_memory_steps.py [--build build/default] [--size-mib 30] [--rounds 3]

One update per round, as in run_update_memory.py. The shell's process is sampled every
2 ms (VmRSS, VmHWM and RssAnon/RssFile/RssShmem of /proc/<pid>/status); every request
a mirror receives and every event the shell emits (its trace on standard error) marks
the step the update is in:

  idle       until the install's first request for the release reaches a mirror
             (start-up, page load and the page's own check)
  probes     the two mirror probes (128 KiB ranged requests)
  download   from the whole-file request to the last "downloading" record
  verify     from there to the "installing" record (signature, digest, cache)
  install    unpack beside the tree, sync and swap, up to the restart's exec

For each step the highest VmRSS seen in it and its split are printed, and the mappings
of /proc/<pid>/smaps at the idle point are compared with those at the update's highest
sample: shared libraries (by file), the main heap, other threads' malloc arenas, thread
stacks and other anonymous memory.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "updates"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from shell_driver import stop  # noqa: E402
from run_update_bench import launch, make_releases  # noqa: E402
from run_update_memory import restarted_page, shell_image  # noqa: E402

STEPS = ["idle", "probes", "download", "verify", "install"]
FIELDS = ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem")


def status(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key = line.split(":", 1)[0]
                if key in FIELDS:
                    out[key] = int(line.split()[1])
    except OSError:
        return None
    return out if len(out) == len(FIELDS) else None


def smaps(pid):
    """[(start, end, perms, name, rss_kib, anon_kib)] of every mapping."""
    maps = []
    head = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                m = head.match(line)
                if m:
                    maps.append([int(m.group(1), 16), int(m.group(2), 16), m.group(3), m.group(4), 0, 0])
                elif line.startswith("Rss:"):
                    maps[-1][4] = int(line.split()[1])
                elif line.startswith("Anonymous:"):
                    maps[-1][5] = int(line.split()[1])
    except OSError:
        return None
    return maps


def classify(maps):
    """Resident KiB per kind of mapping."""
    out = {}

    def add(key, kib):
        out[key] = out.get(key, 0) + kib

    for i, (start, end, perms, name, rss, _anon) in enumerate(maps):
        if name.startswith("/"):
            base = os.path.basename(name.split(" (deleted)")[0])
            lib = re.sub(r"\.so[.0-9]*$", ".so", base)
            add(f"file {lib}", rss)
            continue
        if name == "[heap]":
            add("main heap [heap]", rss)
            continue
        if name:
            add(f"special {name}", rss)
            continue
        nxt = maps[i + 1] if i + 1 < len(maps) else None
        prev = maps[i - 1] if i > 0 else None
        if "rw" in perms and nxt and nxt[2].startswith("---") and nxt[0] == end and \
                (nxt[1] - start) <= (64 << 20) and start % (64 << 20) == 0:
            add("malloc arena of a thread", rss)
        elif "rw" in perms and prev and prev[2].startswith("---") and prev[1] == start and \
                prev[1] - prev[0] <= (64 << 10):
            add("thread stack", rss)
        else:
            add("other anonymous", rss)
    return out


def libraries(maps):
    return {os.path.basename(m[3]) for m in maps if m[3].startswith("/") and ".so" in m[3]}


def update_round(work, name, tree, mirrors, pubkey):
    seen = [len(m.log) for m in mirrors]
    proc, home, install, log = launch(work, name, tree, mirrors, pubkey, stderr=subprocess.PIPE)
    events = []  # (time, text)

    def read_trace():
        for raw in proc.stderr:
            line = raw.decode(errors="replace")
            if line.startswith("trace: emit "):
                events.append((time.time(), line[len("trace: emit "):].strip()))

    threading.Thread(target=read_trace, daemon=True).start()
    samples = []  # (time, step, status)
    snapshots = {}
    step = "idle"
    try:
        deadline = time.time() + 300
        pid, image = shell_image(proc, install, deadline)
        highest = 0
        while time.time() < deadline and proc.poll() is None:
            try:
                if os.stat(f"/proc/{pid}/exe").st_ino != image:
                    break
            except OSError:
                break
            now = time.time()
            requests = [e for m, n in zip(mirrors, seen) for e in m.log[n:]]
            texts = [e for _, e in events]
            if step == "idle" and any("/releases/" in e for e in requests):
                snapshots["idle"] = smaps(pid)
                step = "probes"
            if step == "probes" and any("/releases/" in e and e.endswith("bytes=0-") for e in requests):
                step = "download"
            if step in ("probes", "download") and any("installing" in t for t in texts):
                step = "install"
            elif step == "download" and any("downloading" in t for t in texts):
                # Verification begins once the last progress record is out: the record of
                # the whole length.
                last = [t for t in texts if "downloading" in t][-1]
                m = re.search(r'"downloadedBytes":(\d+),"totalBytes":(\d+)', last)
                if m and len(set(m.groups())) == 1:
                    step = "verify"
            if step == "verify" and any("installing" in t for t in texts):
                step = "install"
            value = status(pid)
            if value is None:
                break
            samples.append((now, step, value))
            if step != "idle" and value["VmRSS"] > highest:
                highest = value["VmRSS"]
                maps = smaps(pid)
                if maps:
                    snapshots["peak"] = maps
                    snapshots["peak_step"] = step
            time.sleep(0.002)
        restarted = restarted_page(proc, log, deadline)
    finally:
        stop(proc)
    shutil.rmtree(home, ignore_errors=True)
    if not restarted or "idle" not in snapshots or "peak" not in snapshots:
        return None
    return samples, snapshots, events


def report(samples, snapshots):
    mib = lambda k: k / 1024  # noqa: E731
    print("| step | samples | highest VmRSS (MiB) | RssAnon (MiB) | RssFile (MiB) | RssShmem (MiB) | "
          "VmHWM at end (MiB) |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for step in STEPS:
        mine = [s for _, st, s in samples if st == step]
        if not mine:
            print(f"| {step} | 0 | | | | | |")
            continue
        top = max(mine, key=lambda s: s["VmRSS"])
        print(f"| {step} | {len(mine)} | {mib(top['VmRSS']):.1f} | {mib(top['RssAnon']):.1f} | "
              f"{mib(top['RssFile']):.1f} | {mib(top['RssShmem']):.1f} | {mib(mine[-1]['VmHWM']):.1f} |")
    idle, peak = classify(snapshots["idle"]), classify(snapshots["peak"])
    print(f"\nsmaps, idle point against the update's highest sample (in step {snapshots['peak_step']}), "
          "differences of 64 KiB or more:")
    print("| mapping | idle (KiB) | peak (KiB) | difference (KiB) |")
    print("|---|---:|---:|---:|")
    rows = []
    for key in set(idle) | set(peak):
        d = peak.get(key, 0) - idle.get(key, 0)
        if abs(d) >= 64:
            rows.append((d, key))
    for d, key in sorted(rows, reverse=True):
        print(f"| {key} | {idle.get(key, 0)} | {peak.get(key, 0)} | {d:+} |")
    total = sum(d for d, _ in rows)
    print(f"| (sum of the rows) | | | {total:+} |")
    new = sorted(libraries(snapshots["peak"]) - libraries(snapshots["idle"]))
    print(f"\nlibraries mapped after the idle point ({len(new)}): {' '.join(new)}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--size-mib", type=int, default=30)
    p.add_argument("--rounds", type=int, default=1)
    args = p.parse_args()
    exes = os.path.join(args.build, "tests", "e2e", "updates")
    with tempfile.TemporaryDirectory() as work:
        pubkey, setups = make_releases(work, exes, {"release": args.size_mib << 20})
        tree, mirrors, _ = setups["release"]
        load = os.getloadavg()
        for n in range(args.rounds):
            for attempt in range(3):
                measured = update_round(work, f"{n}-{attempt}", tree, mirrors, pubkey)
                if measured:
                    break
            else:
                raise SystemExit(f"round {n + 1}: three updates without a measure")
            samples, snapshots, _ = measured
            print(f"\n## round {n + 1}, {args.size_mib} MiB of resources, load average {load[0]:.1f}")
            report(samples, snapshots)


if __name__ == "__main__":
    main()
