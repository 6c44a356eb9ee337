#!/usr/bin/env python3
"""Signature check of a 300 MiB release: the engine's check (bench_verify: the file read
in chunks, its prehashed BLAKE2b-512 fed piece by piece) against `minisign -V` on the
very same file, key and signature, alternating in every round with the order rotating.
Times are wall times of the whole process; peak memory is each process's maximum
resident set as GNU time reports it (/usr/bin/time starts the program: a child forked
from this Python process would carry its resident set into the figure). With --old BIN, another build's bench_verify
joins every round (for a before-and-after comparison). With --digest, the engine's SHA-256 of
the same file (bench_digest) and `sha256sum` join the rounds too, with --old-digest another
build's bench_digest, in a second table against `sha256sum`.

    bench/desktop_updates/run_verify_bench.py BIN_DIR [--rounds 15] [--old OTHER/bench_verify]
        [--digest [--old-digest OTHER/bench_digest]]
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


def timed(cmd, work):
    report = os.path.join(work, "time")
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + cmd, stdout=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}")
    with open(report) as f:
        return elapsed, int(f.read().split()[-1]) / 1024  # MiB


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bin_dir")
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--old", help="another build's bench_verify, to run beside")
    p.add_argument("--digest", action="store_true", help="also bench_digest against sha256sum")
    p.add_argument("--old-digest", help="another build's bench_digest, to run beside (with --digest)")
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
        if args.digest:
            contenders["engine SHA-256"] = [os.path.join(args.bin_dir, "bench_digest"), artifact]
            contenders["sha256sum"] = ["sha256sum", artifact]
            if args.old_digest:
                contenders["engine SHA-256 before"] = [args.old_digest, artifact]
        names = list(contenders)
        for name in names:  # one unmeasured run each: the file in the page cache, the programs loaded
            timed(contenders[name], work)
        times = {n: [] for n in names}
        peaks = {n: [] for n in names}
        load_start = os.getloadavg()
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                t, m = timed(contenders[name], work)
                times[name].append(t)
                peaks[name].append(m)
            print(f"round {r + 1}: " + ", ".join(f"{n} {times[n][-1]:.3f} s {peaks[n][-1]:.1f} MiB" for n in names),
                  flush=True)
        load_end = os.getloadavg()
    print(f"\n300 MiB file, {args.rounds} rounds, load average {load_start[0]:.1f} {load_start[1]:.1f} "
          f"{load_start[2]:.1f} at the start, {load_end[0]:.1f} {load_end[1]:.1f} {load_end[2]:.1f} at the end")
    tables = [("minisign -V", [n for n in names if "SHA-256" not in n and n != "sha256sum"])]
    if args.digest:
        tables.append(("sha256sum", [n for n in names if "SHA-256" in n or n == "sha256sum"]))
    for base, rows in tables:
        print(f"\n| program | median (s) | p90 (s) | median / {base} | p90 / {base} | peak RSS, median (MiB) | RSS / {base} |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for n in rows:
            med, hi = statistics.median(times[n]), p90(times[n])
            mem = statistics.median(peaks[n])
            print(f"| {n} | {med:.3f} | {hi:.3f} | {med / statistics.median(times[base]):.2f} | "
                  f"{hi / p90(times[base]):.2f} | {mem:.1f} | {mem / statistics.median(peaks[base]):.2f} |")

if __name__ == "__main__":
    main()
