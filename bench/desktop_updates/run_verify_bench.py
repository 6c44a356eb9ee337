#!/usr/bin/env python3
"""Signature check of a 300 MiB release: the engine's check (bench_verify: the file read
in chunks, its prehashed BLAKE2b-512 fed piece by piece) against `minisign -V` on the
very same file, key and signature, alternating in every round with the order rotating.
Times are wall times of the whole process; peak memory is each process's maximum
resident set (ru_maxrss, from wait4). With --old BIN, another build's bench_verify
joins every round (for a before-and-after comparison).

    bench/desktop_updates/run_verify_bench.py BIN_DIR [--rounds 15] [--old OTHER/bench_verify]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def p90(values):
    ordered = sorted(values)
    return ordered[-(-9 * len(ordered) // 10) - 1]  # nearest rank


def timed(cmd):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}")
    return elapsed, usage.ru_maxrss / 1024  # MiB


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bin_dir")
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--old", help="another build's bench_verify, to run beside")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="orvel-verify-") as work:
        artifact = os.path.join(work, "artifact")
        with open(artifact, "wb") as f:
            for _ in range(300):
                f.write(os.urandom(1 << 20))
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", f"{work}/key.pub", "-s", f"{work}/key.sec"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", f"{work}/key.sec", "-m", artifact],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sig = artifact + ".minisig"
        contenders = {
            "engine": [os.path.join(args.bin_dir, "bench_verify"), f"{work}/key.pub", artifact, sig],
            "minisign -V": ["minisign", "-V", "-q", "-p", f"{work}/key.pub", "-m", artifact, "-x", sig],
        }
        if args.old:
            contenders["engine before"] = [args.old, f"{work}/key.pub", artifact, sig]
        names = list(contenders)
        for name in names:  # one unmeasured run each: the file in the page cache, the programs loaded
            timed(contenders[name])
        times = {n: [] for n in names}
        peaks = {n: [] for n in names}
        load_start = os.getloadavg()
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                t, m = timed(contenders[name])
                times[name].append(t)
                peaks[name].append(m)
            print(f"round {r + 1}: " + ", ".join(f"{n} {times[n][-1]:.3f} s {peaks[n][-1]:.1f} MiB" for n in names),
                  flush=True)
        load_end = os.getloadavg()
    base = "minisign -V"
    print(f"\n300 MiB prehashed signature, {args.rounds} rounds, load average {load_start[0]:.1f} {load_start[1]:.1f} "
          f"{load_start[2]:.1f} at the start, {load_end[0]:.1f} {load_end[1]:.1f} {load_end[2]:.1f} at the end")
    print("| program | median (s) | p90 (s) | median / minisign | p90 / minisign | peak RSS, median (MiB) | RSS / minisign |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for n in names:
        med, hi = statistics.median(times[n]), p90(times[n])
        mem = statistics.median(peaks[n])
        print(f"| {n} | {med:.3f} | {hi:.3f} | {med / statistics.median(times[base]):.2f} | "
              f"{hi / p90(times[base]):.2f} | {mem:.1f} | {mem / statistics.median(peaks[base]):.2f} |")


if __name__ == "__main__":
    main()
