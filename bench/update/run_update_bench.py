#!/usr/bin/env python3
"""Self-update latency: from the page's install call to the restarted page's ready
report, for a release of about 30 MiB over loopback HTTPS, against the download alone.

Uses the update end-to-end test's builds (build them with the default preset first):

    bench/update/run_update_bench.py [--build build/default] [--rounds 10]

Each round, in alternating order:
  - update: a fresh install of 1.9.8 is started under Xvfb; its page checks and installs
    1.9.9, whose tree carries 30 MiB of incompressible resources; the pages report
    Date.now() at the install call, at every progress event and before the ready
    report of the restarted process;
  - baseline: curl downloads the same release file from the same mirror.
Reported: median and p90 of the whole update, of its download part (install call to the
"installing" event: check, mirror probe, transfer and verification), of the rest (the
install and the restart: "installing" event to the new page's ready), and of the
baseline.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "updates"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from run_update_e2e import IDENTIFIER, Mirror, make_pki, read  # noqa: E402
from shell_driver import shell_env, stop  # noqa: E402

RESOURCE_BYTES = 30 * 1024 * 1024
RELEASE = "/releases/orvel-1.9.9-linux-x86_64.tar.gz"


def p90(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.9 * (len(ordered) - 1))))]


def package(work, exe, version, out, base, resource=None):
    cmd = [sys.executable, os.path.join(ROOT, "scripts", "package"), "--out", out, "--secret-key",
           f"{work}/key.sec", "--mirror-base", base, "--executable", exe, "--version", version]
    if resource:
        cmd += ["--resource", resource]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def launch(work, name, tree, mirrors, pubkey, stderr=subprocess.DEVNULL):
    """A fresh copy of the install `tree` started under Xvfb against the two mirrors:
    (process, its home, the install folder, the page's log)."""
    base, site_base = mirrors[0].base("127.0.0.1"), mirrors[1].base("localhost")
    home = f"{work}/round-{name}"
    install = f"{home}/opt/orvel"
    shutil.copytree(tree, install, symlinks=True)
    env = shell_env(home, ORVEL_TEST_UPDATE_MIRRORS=f"{base} {site_base}", ORVEL_TEST_UPDATE_CA=f"{work}/ca.pem",
                    ORVEL_TEST_UPDATE_PUBKEY=pubkey, ORVEL_TEST_UPDATE_READY_WAIT_MS="600000")
    env.pop("DISPLAY", None)
    log = f"{home}/data/{IDENTIFIER}/logs/frontend.log"
    proc = subprocess.Popen(["xvfb-run", "-a", "dbus-run-session", "--", f"{install}/orvel"], env=env,
                            stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
    return proc, home, install, log


def make_releases(work, exes, sizes):
    """A test CA and minisign key in `work`, and for each label of `sizes` (bytes of
    resources) a packaged 1.9.8 install tree and two mirrors serving 1.9.9:
    (pubkey, {label: (tree, mirrors, archive bytes)})."""
    make_pki(work, "openssl")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", f"{work}/key.pub", "-s", f"{work}/key.sec"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pubkey = __import__("base64").b64encode(read(f"{work}/key.pub", "rb")).decode()
    setups = {}
    for label, size in sizes.items():
        oss, site = Mirror(work), Mirror(work, "/site")
        base = oss.base("127.0.0.1")
        d = f"{work}/{size}"
        os.makedirs(d)
        with open(f"{d}/payload.bin", "wb") as f:
            for _ in range(size >> 20):
                f.write(os.urandom(1 << 20))
        package(work, f"{exes}/orvel-update-e2e-old", "1.9.8", f"{d}/old", base)
        package(work, f"{exes}/orvel-update-e2e-new", "1.9.9", f"{d}/new", base, f"{d}/payload.bin")
        os.remove(f"{d}/payload.bin")
        for mirror in (oss, site):
            mirror.files["/latest.json"] = read(f"{d}/new/latest.json", "rb")
            mirror.files[RELEASE] = read(f"{d}/new{RELEASE}", "rb")
        setups[label] = (f"{d}/old/orvel", (oss, site), len(oss.files[RELEASE]))
    return pubkey, setups


def update_round(work, n, tree, mirrors, pubkey):
    proc, home, _, log = launch(work, n, tree, mirrors, pubkey)
    try:
        deadline = time.time() + 180
        while time.time() < deadline and proc.poll() is None:
            if "frontend info e2e ready_at " in read(log):
                break
            time.sleep(0.05)
    finally:
        stop(proc)
    found = {}
    installing = None
    for line in read(log).splitlines():
        m = re.match(r"^\d+ desktop frontend info e2e (\S+) (.*)$", line)
        if not m:
            continue
        if m.group(1) == "progress":
            event = json.loads(m.group(2))
            if event["stage"] == "installing":
                installing = event["at"]
        else:
            found[m.group(1)] = m.group(2)
    if "install_at" not in found or "ready_at" not in found or installing is None:
        # The restart can overtake the old page's report of the "installing" event.
        shutil.rmtree(home, ignore_errors=True)
        return None
    start, ready = int(found["install_at"]), int(found["ready_at"])
    shutil.rmtree(home, ignore_errors=True)
    return (ready - start) / 1000, (installing - start) / 1000, (ready - installing) / 1000


def baseline_round(work, url):
    start = time.monotonic()
    subprocess.run(["curl", "-sS", "--fail", "--cacert", f"{work}/ca.pem", "-o", os.devnull, url], check=True)
    return time.monotonic() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--rounds", type=int, default=10)
    args = p.parse_args()
    exes = os.path.join(args.build, "tests", "e2e", "updates")

    with tempfile.TemporaryDirectory() as work:
        pubkey, setups = make_releases(work, exes, {"release": RESOURCE_BYTES})
        tree, mirrors, size = setups["release"]
        base = mirrors[0].base("127.0.0.1")

        updates, downloads, rests, baselines = [], [], [], []
        for n in range(args.rounds):
            order = ("update", "baseline") if n % 2 == 0 else ("baseline", "update")
            for what in order:
                if what == "update":
                    for attempt in range(3):
                        measured = update_round(work, f"{n}-{attempt}", tree, mirrors, pubkey)
                        if measured:
                            break
                    else:
                        raise SystemExit(f"round {n + 1}: three updates without every report")
                    total, download, rest = measured
                    updates.append(total)
                    downloads.append(download)
                    rests.append(rest)
                else:
                    baselines.append(baseline_round(work, base + RELEASE))
            print(f"round {n + 1}: update {updates[-1]:.3f} s (download {downloads[-1]:.3f} s, "
                  f"install and restart {rests[-1]:.3f} s), curl {baselines[-1]:.3f} s", flush=True)

    load = os.getloadavg()
    print(f"\nrelease {size:,} bytes, {args.rounds} rounds, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print("| measure | median (s) | p90 (s) |")
    print("|---|---:|---:|")
    for name, values in (("install call to restarted page ready", updates),
                         ("  of which the download (check, probe, transfer, verification)", downloads),
                         ("  of which install and restart", rests),
                         ("baseline: curl of the same file", baselines)):
        print(f"| {name} | {statistics.median(values):.3f} | {p90(values):.3f} |")


if __name__ == "__main__":
    main()
