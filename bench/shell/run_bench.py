#!/usr/bin/env python3
"""Start-up, IPC round trip and idle memory of the shell against a bare WebKitGTK view.

    run_bench.py BUILD_DIR [options]
    run_bench.py --shell PATH --bare PATH [--orvel PATH] [options]

BUILD_DIR is a build tree configured with -DORVEL_BENCH=ON; the programs are taken from
it: bench/shell/orvel-bench (the shell with the benchmark page), bench/shell/bare_webview
(the floor, same page) and, when present, src/shell/orvel (the shell with the shipped
page). Nothing is built here.

The script re-runs itself under `xvfb-run -a dbus-run-session` with NO_AT_BRIDGE=1 and a
temporary HOME and XDG_* folders. Both programs report readiness by writing a line to
the file named by QUORVEX_DESKTOP_READY_FILE; the harness polls it every millisecond.
The table goes to stdout and, unless --no-readme, into bench/README.md's section
"Shell start-up, IPC and memory".
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(os.path.dirname(HERE), "README.md")
SECTION = "## Shell start-up, IPC and memory"
INNER = "ORVEL_SHELL_BENCH_INNER"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build_dir", nargs="?", help="build tree configured with -DORVEL_BENCH=ON")
    p.add_argument("--shell", help="the shell built with the benchmark page (orvel-bench)")
    p.add_argument("--bare", help="the bare web view (bare_webview)")
    p.add_argument("--orvel", help="the shell with the shipped page (orvel); optional")
    p.add_argument("--runs", type=int, default=10, help="start-up runs per program (default 10)")
    p.add_argument("--memory-runs", type=int, default=3, help="idle-memory runs per program (default 3)")
    p.add_argument("--idle", type=float, default=5.0, help="seconds between ready and the memory reading")
    p.add_argument("--no-ipc", action="store_true", help="skip the round-trip runs")
    p.add_argument("--no-readme", action="store_true", help="print only; leave bench/README.md alone")
    a = p.parse_args(argv)
    if a.build_dir:
        a.shell = a.shell or os.path.join(a.build_dir, "bench", "shell", "orvel-bench")
        a.bare = a.bare or os.path.join(a.build_dir, "bench", "shell", "bare_webview")
        if a.orvel is None:
            candidate = os.path.join(a.build_dir, "src", "shell", "orvel")
            a.orvel = candidate if os.access(candidate, os.X_OK) else None
    if not a.shell or not a.bare:
        p.error("give BUILD_DIR or both --shell and --bare")
    for path in (a.shell, a.bare, a.orvel):
        if path and not os.access(path, os.X_OK):
            p.error(f"not an executable: {path}")
    a.shell, a.bare = os.path.abspath(a.shell), os.path.abspath(a.bare)
    a.orvel = os.path.abspath(a.orvel) if a.orvel else None
    return a


# ------------------------------------------------------------------------------ session

def reexec_in_session(argv):
    for tool in ("xvfb-run", "dbus-run-session"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (scripts/setup installs it)")
    root = tempfile.mkdtemp(prefix="orvel-shell-bench-")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700)
    env.update({
        INNER: root,
        "NO_AT_BRIDGE": "1",
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "home", "data"),
        "XDG_CACHE_HOME": os.path.join(root, "home", "cache"),
        "XDG_CONFIG_HOME": os.path.join(root, "home", "config"),
        "XDG_STATE_HOME": os.path.join(root, "home", "state"),
        "XDG_RUNTIME_DIR": runtime,
    })
    try:
        return subprocess.call(["xvfb-run", "-a", "dbus-run-session", "--", sys.executable,
                                os.path.abspath(__file__)] + argv, env=env)
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---------------------------------------------------------------------------- processes

def proc_stat(pid):
    """(ppid, pgrp) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[2])


def all_pids():
    return [int(n) for n in os.listdir("/proc") if n.isdigit()]


def tree(root_pid):
    """The process and all its descendants."""
    children = {}
    for pid in all_pids():
        st = proc_stat(pid)
        if st:
            children.setdefault(st[0], []).append(pid)
    out, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def memory_kib(pids):
    """Summed Pss and Rss (KiB) from smaps_rollup, with the names of what was counted."""
    pss = rss = 0
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return pss, rss, names


class Program:
    def __init__(self, name, argv, profile_root, extra_env=None):
        self.name = name
        self.argv = argv
        self.extra_env = extra_env or {}
        self.home = os.path.join(profile_root, name)

    def env(self, ready_file):
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "QUORVEX_DESKTOP_READY_FILE": ready_file,
        })
        env.update(self.extra_env)
        return env


class Run:
    """One launch of a program, timed from just before the fork."""

    def __init__(self, program):
        os.makedirs(program.home, exist_ok=True)
        self.program = program
        self.ready_file = os.path.join(program.home, "ready")
        if os.path.exists(self.ready_file):
            os.unlink(self.ready_file)
        self.stderr = open(os.path.join(program.home, "stderr.txt"), "ab")
        self.t0 = time.perf_counter()
        self.proc = subprocess.Popen(program.argv, env=program.env(self.ready_file), stdout=subprocess.DEVNULL,
                                     stderr=self.stderr, start_new_session=True)

    def wait_line(self, accept, timeout):
        """Seconds from launch until the ready file holds a complete line that accept() takes."""
        deadline = time.perf_counter() + timeout
        while time.perf_counter() < deadline:
            try:
                with open(self.ready_file, "rb") as f:
                    text = f.read()
            except OSError:
                text = b""
            if text.endswith(b"\n") and accept(text[:-1].decode("utf-8", "replace")):
                return time.perf_counter() - self.t0, text[:-1].decode("utf-8", "replace")
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.program.name} exited with {self.proc.returncode} before reporting; "
                                   f"see {self.stderr.name}")
            time.sleep(0.001)
        raise RuntimeError(f"{self.program.name} did not report within {timeout} s (last report: {text!r}; "
                           f"see {self.stderr.name})")

    def stop(self):
        family = tree(self.proc.pid)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        # Whatever the program left behind (web and network processes) goes too.
        for pid in family:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.proc.poll() is None:
            self.proc.wait(10)
        deadline = time.time() + 10
        while time.time() < deadline and any(proc_stat(pid) for pid in family):
            time.sleep(0.02)
        self.stderr.close()


def run_once(program, accept, timeout=60.0):
    run = Run(program)
    try:
        return run.wait_line(accept, timeout)
    finally:
        run.stop()


# ---------------------------------------------------------------------------- measures

def is_bench_ready(line):
    return line == "bench-ready"


def any_line(_line):
    return True


def startup(programs, runs):
    times = {p.name: [] for p, _ in programs}
    for p, accept in programs:  # first runs fill the profile folders and the page cache
        run_once(p, accept)
    for _ in range(runs):  # interleaved, so that a change of the machine's load hits all alike
        for p, accept in programs:
            seconds, _ = run_once(p, accept)
            times[p.name].append(seconds * 1000.0)
    return times


def ipc(program):
    _, line = run_once(program, lambda l: l.startswith("ipc"), timeout=300.0)
    if not line.startswith("ipc "):
        raise RuntimeError(f"{program.name}: {line}")
    return json.loads(line[4:])


def idle_memory(program, accept, idle, runs):
    readings = []
    for _ in range(runs):
        run = Run(program)
        try:
            run.wait_line(accept, 60.0)
            time.sleep(idle)
            pss, rss, names = memory_kib(tree(run.proc.pid))
            readings.append((pss, rss, names))
        finally:
            run.stop()
    readings.sort(key=lambda r: r[0])
    return readings[len(readings) // 2]


# ------------------------------------------------------------------------------- report

def ratio(a, b):
    return f"{a / b:.2f}" if b else "–"


def fmt(x, digits=1):
    return f"{x:,.{digits}f}"


def report(args, start, ipc_results, memory):
    rows = []
    s, b = statistics.median(start["shell"]), statistics.median(start["bare"])
    rows.append((f"start-up to the ready report, median of {args.runs} (ms)", fmt(s), fmt(b), ratio(s, b)))
    if "orvel" in start:
        o = statistics.median(start["orvel"])
        rows.append((f"… the shell with the shipped page (ms)", fmt(o), fmt(b), ratio(o, b)))
    if ipc_results:
        sh, bm, bf = ipc_results["shell"], ipc_results["bare"], ipc_results["fetch"]
        n = sh["calls"]
        rows.append((f"IPC round trip, median of {n} calls from idle (µs)", fmt(sh["median_us"], 0),
                     fmt(bm["median_us"], 0), ratio(sh["median_us"], bm["median_us"])))
        rows.append((f"IPC round trip, 99th percentile of {n} calls from idle (µs)", fmt(sh["p99_us"], 0),
                     fmt(bm["p99_us"], 0), ratio(sh["p99_us"], bm["p99_us"])))
        rows.append((f"IPC round trip, mean of {n} calls back to back (µs)", fmt(sh["mean_us"]),
                     fmt(bm["mean_us"]), ratio(sh["mean_us"], bm["mean_us"])))
    ms, mb = memory["shell"], memory["bare"]
    rows.append((f"idle memory {args.idle:g} s after ready, PSS of the process tree (MiB)", fmt(ms[0] / 1024),
                 fmt(mb[0] / 1024), ratio(ms[0], mb[0])))
    rows.append(("… RSS of the process tree (MiB)", fmt(ms[1] / 1024), fmt(mb[1] / 1024), ratio(ms[1], mb[1])))
    if "orvel" in memory:
        mo = memory["orvel"]
        rows.append(("… PSS, the shell with the shipped page (MiB)", fmt(mo[0] / 1024), fmt(mb[0] / 1024),
                     ratio(mo[0], mb[0])))

    table = ["| measure | shell | bare WebKitGTK | ratio |", "|---|---:|---:|---:|"]
    table += [f"| {m} | {x} | {y} | {r} |" for m, x, y, r in rows]
    extra = []
    if ipc_results:
        bf, bm = ipc_results["fetch"], ipc_results["bare"]
        extra.append("Transport alone: the bare view answering the same call through fetch() to its own "
                     f"\"ipc\" scheme (no framework behind it) takes median {fmt(bf['median_us'], 0)} µs, "
                     f"p99 {fmt(bf['p99_us'], 0)} µs, mean back to back {fmt(bf['mean_us'])} µs "
                     f"({ratio(bf['median_us'], bm['median_us'])} / {ratio(bf['p99_us'], bm['p99_us'])} / "
                     f"{ratio(bf['mean_us'], bm['mean_us'])} of the message handler).")
        step = ipc_results["shell"].get("timer_step_us")
        extra.append(f"The page's clock (performance.now()) steps by {step} µs here; the median and the 99th "
                     "percentile come from known-phase sampling (see bench.js), the mean from the total time.")
    extra.append("Processes counted: shell " + ", ".join(sorted(set(ms[2]))) + "; bare " +
                 ", ".join(sorted(set(mb[2]))) + ".")
    return table, extra


def machine_note():
    load = os.getloadavg()[0]
    try:
        webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                                text=True).stdout.strip()
    except OSError:
        webkit = "?"
    return (f"Measured {time.strftime('%Y-%m-%d')} on {os.cpu_count()} cores, load average {load:.1f} at the "
            f"end of the run, WebKitGTK {webkit}.")


def write_readme(table, extra, note):
    body = [SECTION, "",
            "`bench/shell/run_bench.py` compares the shell with a bare WebKitGTK program",
            "(`bench/shell/bare_webview.cpp`: one GtkWindow and one WebKitWebView serving the same",
            "embedded table through the custom scheme with `serve_asset`, nothing else). Both embed",
            "the page `bench/shell/page/`, which reports ready right after filling its root: the",
            "shell through `desktop_frontend_ready`, the bare view through the script message",
            "handler \"ready\"; both write the label to `QUORVEX_DESKTOP_READY_FILE`, which the",
            "harness polls every millisecond. Everything runs under `xvfb-run -a dbus-run-session`",
            "with `NO_AT_BRIDGE=1` and temporary HOME and XDG_* folders.",
            "",
            "- Start-up: from just before the fork to the ready line; one unmeasured launch of each",
            "  first, then the programs alternate.",
            "- IPC: with the local-fixture flag the page calls `plugin:app|version` 10,000 times in",
            "  the shell, and the message handler \"echo\" (with reply) in the bare view. The clock",
            "  of the page is coarsened to 1 ms, so single calls are timed by known-phase",
            "  sampling: each call starts a counted wait after a clock tick, the ticks it ends",
            "  after bound its duration, and the survival curve over all phases gives median and",
            "  99th percentile. These calls start from an idle moment; the mean is of 10,000 calls",
            "  back to back.",
            "- Memory: PSS (and RSS) summed over the program and all its descendants (web and",
            "  network processes) from `/proc/<pid>/smaps_rollup`, a few seconds after ready;",
            "  median of three launches.",
            "",
            "```",
            "cmake --preset bench",
            "cmake --build --preset bench --target orvel-bench bare_webview orvel -j4",
            "python3 bench/shell/run_bench.py build/bench",
            "```",
            "",
            "Ratio = shell / bare view; lower is better, 1.15 is the aim.",
            "",
            note,
            ""] + table + [""] + extra + [""]
    text = open(README, encoding="utf-8").read() if os.path.exists(README) else "# Benchmarks\n"
    start = text.find(SECTION)
    if start < 0:
        text = text.rstrip("\n") + "\n\n" + "\n".join(body)
    else:
        end = text.find("\n## ", start + len(SECTION))
        tail = text[end + 1:] if end >= 0 else ""
        text = text[:start] + "\n".join(body) + ("\n" + tail if tail else "")
    with open(README, "w", encoding="utf-8") as f:
        f.write(text)


def main_inner(args):
    root = os.environ[INNER]
    profiles = os.path.join(root, "profiles")
    shell = Program("shell", [args.shell], profiles)
    bare = Program("bare", [args.bare], profiles)
    programs = [(shell, is_bench_ready), (bare, is_bench_ready)]
    orvel = None
    if args.orvel:
        orvel = Program("orvel", [args.orvel], profiles)
        programs.append((orvel, any_line))

    print(f"start-up: {args.runs} runs each …", flush=True)
    start = startup(programs, args.runs)
    for name, values in start.items():
        print(f"  {name}: median {statistics.median(values):.1f} ms, "
              f"range {min(values):.1f}–{max(values):.1f} ms", flush=True)

    ipc_results = None
    if not args.no_ipc:
        print("IPC round trips …", flush=True)
        ipc_results = {
            "shell": ipc(Program("shell-ipc", [args.shell], profiles, {"QUORVEX_DESKTOP_SIDECAR_FIXTURE": "1"})),
            "bare": ipc(Program("bare-ipc", [args.bare, "--ipc=message"], profiles)),
            "fetch": ipc(Program("bare-fetch", [args.bare, "--ipc=fetch"], profiles)),
        }
        for name, r in ipc_results.items():
            print(f"  {name}: {json.dumps(r)}", flush=True)

    print(f"idle memory: {args.memory_runs} runs each …", flush=True)
    memory = {p.name: idle_memory(p, accept, args.idle, args.memory_runs) for p, accept in programs}

    table, extra = report(args, start, ipc_results, memory)
    note = machine_note()
    print()
    print("\n".join(table))
    print()
    print("\n".join(extra))
    print(note)
    if not args.no_readme:
        write_readme(table, extra, note)
        print(f"\nwritten to {README}")
    return 0


def main(argv):
    args = parse_args(argv)
    if INNER not in os.environ:
        return reexec_in_session(argv)
    return main_inner(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
