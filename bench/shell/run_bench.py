#!/usr/bin/env python3
"""Start-up, IPC round trip and idle memory of the shell against a bare WebKitGTK view.

    run_bench.py BUILD_DIR [options]
    run_bench.py --shell PATH --bare PATH [--orvel PATH] [options]

BUILD_DIR is a build tree configured with -DORVEL_BENCH=ON; the programs are taken from
it: bench/shell/orvel-bench (the shell with the benchmark page), bench/shell/bare_webview
(the floor, same page) and, when present, src/shell/orvel (the shell with the shipped
page). Nothing is built here. --old-shell names a second benchmark shell (another
commit's orvel-bench, built with the same page) whose start-up, round trips and idle
memory are measured in the same rounds, for a before/after comparison.

Every measure runs in rounds; each round launches every program once, in an order that
rotates from round to round, so that a change of the machine's load hits all alike.

The script re-runs itself under `xvfb-run -a dbus-run-session` with NO_AT_BRIDGE=1 and a
temporary HOME and XDG_* folders. Both programs report readiness by writing a line to
the file named by QUORVEX_DESKTOP_READY_FILE; the harness polls it every millisecond.
The table goes to stdout and, unless --no-readme, into bench/README.md's section
"Shell start-up, IPC and memory".
"""
import argparse
import json
import math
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
    p.add_argument("--old-shell", help="a second benchmark shell to compare start-up, round trips and memory with; "
                   "optional")
    p.add_argument("--bare-shipped", help="the bare web view with the shipped page (bare_webview_shipped); optional")
    p.add_argument("--old-orvel", help="another commit's orvel, with the shipped page, to compare with; optional")
    p.add_argument("--runs", type=int, default=10, help="start-up runs per program (default 10)")
    p.add_argument("--memory-runs", type=int, default=10, help="idle-memory runs per program (default 10)")
    p.add_argument("--ipc-rounds", type=int, default=10, help="round-trip launches per transport (default 10)")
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
        if a.bare_shipped is None:
            candidate = os.path.join(a.build_dir, "bench", "shell", "bare_webview_shipped")
            a.bare_shipped = candidate if os.access(candidate, os.X_OK) else None
    if not a.shell or not a.bare:
        p.error("give BUILD_DIR or both --shell and --bare")
    for path in (a.shell, a.bare, a.orvel, a.old_shell, a.bare_shipped, a.old_orvel):
        if path and not os.access(path, os.X_OK):
            p.error(f"not an executable: {path}")
    a.shell, a.bare = os.path.abspath(a.shell), os.path.abspath(a.bare)
    a.orvel = os.path.abspath(a.orvel) if a.orvel else None
    a.old_shell = os.path.abspath(a.old_shell) if a.old_shell else None
    a.bare_shipped = os.path.abspath(a.bare_shipped) if a.bare_shipped else None
    a.old_orvel = os.path.abspath(a.old_orvel) if a.old_orvel else None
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
    """Summed Pss and Rss (KiB) from smaps_rollup, the names of what was counted, and the
    private (unshared) part, which unlike Pss does not move with what other processes on
    the machine happen to map."""
    pss = rss = private = 0
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Private_Clean:") or line.startswith("Private_Dirty:"):
                        private += int(line.split()[1])
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return pss, rss, names, private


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


def cpu_ms(pids):
    """CPU time (ms) the live threads of these processes have run, from schedstat (ns)."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return total / 1e6


def run_once(program, accept, timeout=60.0):
    run = Run(program)
    try:
        return run.wait_line(accept, timeout)
    finally:
        run.stop()


def startup_once(program, accept):
    """Seconds to ready, and the CPU time the process tree had used by then."""
    run = Run(program)
    try:
        seconds, _ = run.wait_line(accept, 60.0)
        return seconds, cpu_ms(tree(run.proc.pid))
    finally:
        run.stop()


# ---------------------------------------------------------------------------- measures

def is_bench_ready(line):
    return line == "bench-ready"


def any_line(_line):
    return True


def rotated(items, r):
    """The order of round r: every program is first, second, … equally often."""
    k = r % len(items)
    return items[k:] + items[:k]


def startup(programs, runs):
    """Per program, the wall times (ms) to ready and the CPU times (ms) used by then."""
    times = {p.name: [] for p, _ in programs}
    cpu = {p.name: [] for p, _ in programs}
    for p, accept in programs:  # first runs fill the profile folders and the page cache
        run_once(p, accept)
    for r in range(runs):
        for p, accept in rotated(programs, r):
            seconds, used = startup_once(p, accept)
            times[p.name].append(seconds * 1000.0)
            cpu[p.name].append(used)
    return times, cpu


def ipc_once(program):
    _, line = run_once(program, lambda l: l.startswith("ipc"), timeout=300.0)
    if not line.startswith("ipc "):
        raise RuntimeError(f"{program.name}: {line}")
    return json.loads(line[4:])


def ipc(slots, rounds):
    """Per program, the results of every launch. Each slot is a list of programs launched
    one right after the other; the slots rotate from round to round, and the programs of
    a slot of two (the shell and the other build) swap places every round, so that each
    goes first in every other round."""
    results = {name: [] for slot in slots for name, _ in slot}
    for r in range(rounds):
        for slot in rotated(slots, r):
            for name, program in (slot if r % 2 == 0 else slot[::-1]):
                results[name].append(ipc_once(program))
    return results


def memory_once(program, accept, idle):
    run = Run(program)
    try:
        run.wait_line(accept, 60.0)
        time.sleep(idle)
        return memory_kib(tree(run.proc.pid))
    finally:
        run.stop()


def idle_memory(programs, idle, runs):
    """Per program, every reading (pss, rss, names)."""
    readings = {p.name: [] for p, _ in programs}
    for r in range(runs):
        for p, accept in rotated(programs, r):
            readings[p.name].append(memory_once(p, accept, idle))
    return readings


# ------------------------------------------------------------------------------- report

def ratio(a, b):
    return f"{a / b:.2f}" if b else "–"


def fmt(x, digits=1):
    return f"{x:,.{digits}f}"


def p90(values):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.9 * len(ordered)) - 1)]  # nearest rank


def over_rounds(results, *keys):
    """The median over the launches of one figure of each launch's result."""
    values = []
    for r in results:
        for k in keys:
            r = r[k]
        values.append(r)
    return statistics.median(values)


def report(args, start, start_cpu, ipc_results, ipc_load, memory):
    n = args.runs
    rows = []
    s, b = start["shell"], start["bare"]
    rows.append((f"start-up to the ready report, median of {n} (ms)", fmt(statistics.median(s)),
                 fmt(statistics.median(b)), ratio(statistics.median(s), statistics.median(b))))
    rows.append((f"start-up to the ready report, p90 of {n} (ms)", fmt(p90(s)), fmt(p90(b)), ratio(p90(s), p90(b))))
    c, d = statistics.median(start_cpu["shell"]), statistics.median(start_cpu["bare"])
    rows.append((f"CPU time of the process tree's live threads at the ready report, median of {n} (ms)", fmt(c),
                 fmt(d), ratio(c, d)))
    if "orvel" in start:
        o = statistics.median(start["orvel"])
        rows.append(("… the shell with the shipped page, median (ms)", fmt(o), fmt(statistics.median(b)),
                     ratio(o, statistics.median(b))))

    def pss(name):
        return [r[0] / 1024 for r in memory[name]]

    def rss(name):
        return [r[1] / 1024 for r in memory[name]]

    def private(name):
        return [r[3] / 1024 for r in memory[name]]

    m = args.memory_runs
    for label, get in ((f"idle memory {args.idle:g} s after ready, PSS of the process tree, median of {m} (MiB)", pss),
                       (f"… PSS, p90 of {m} (MiB)", lambda name: [p90(pss(name))]),
                       (f"… RSS of the process tree, median of {m} (MiB)", rss),
                       (f"… private (unshared) memory of the process tree, median of {m} (MiB)", private)):
        x, y = statistics.median(get("shell")), statistics.median(get("bare"))
        rows.append((label, fmt(x), fmt(y), ratio(x, y)))
    if "orvel" in memory:
        x, y = statistics.median(pss("orvel")), statistics.median(pss("bare"))
        rows.append(("… PSS, the shell with the shipped page, median (MiB)", fmt(x), fmt(y), ratio(x, y)))

    if "orvel" in start and "bare-shipped" in start:
        n_o = len(start["orvel"])
        floor, floor_cpu = start["bare-shipped"], start_cpu["bare-shipped"]
        for name, what in (("orvel", "the shell"), ("old-orvel", "the shell before")):
            if name not in start:
                continue
            o, c = start[name], start_cpu[name]
            rows.append((f"shipped page: {what} against the bare view with the shipped page, start-up median of {n_o} (ms)",
                         fmt(statistics.median(o)), fmt(statistics.median(floor)),
                         ratio(statistics.median(o), statistics.median(floor))))
            rows.append((f"shipped page: {what}, start-up p90 (ms)", fmt(p90(o)), fmt(p90(floor)),
                         ratio(p90(o), p90(floor))))
            rows.append((f"shipped page: {what}, CPU time of the process tree at ready, median (ms)",
                         fmt(statistics.median(c)), fmt(statistics.median(floor_cpu)),
                         ratio(statistics.median(c), statistics.median(floor_cpu))))

    table = ["| measure | shell | bare WebKitGTK | ratio |", "|---|---:|---:|---:|"]
    table += [f"| {m} | {x} | {y} | {r} |" for m, x, y, r in rows]
    tables = [table]

    if args.old_shell:
        old = [("start-up to the ready report, median (ms)", statistics.median(s), statistics.median(start["old"])),
               ("start-up to the ready report, p90 (ms)", p90(s), p90(start["old"])),
               ("CPU time of the process tree at the ready report, median (ms)",
                statistics.median(start_cpu["shell"]), statistics.median(start_cpu["old"])),
               ("CPU time of the process tree at the ready report, p90 (ms)", p90(start_cpu["shell"]),
                p90(start_cpu["old"])),
               ("idle PSS of the process tree, median (MiB)", statistics.median(pss("shell")),
                statistics.median(pss("old"))),
               ("idle PSS of the process tree, p90 (MiB)", p90(pss("shell")), p90(pss("old"))),
               ("idle RSS of the process tree, median (MiB)", statistics.median(rss("shell")),
                statistics.median(rss("old"))),
               ("idle private memory of the process tree, median (MiB)", statistics.median(private("shell")),
                statistics.median(private("old"))),
               ("idle private memory of the process tree, p90 (MiB)", p90(private("shell")), p90(private("old")))]
        t = ["| measure | shell now | shell before | ratio now / before |", "|---|---:|---:|---:|"]
        t += [f"| {m} | {fmt(x)} | {fmt(y)} | {x / y:.3f} |" for m, x, y in old]
        tables.append(t)

    if ipc_results:
        sh, bm, bf = ipc_results["shell"], ipc_results["bare"], ipc_results["fetch"]
        t = ["| round trip (µs) | shell | bare message handler | bare fetch() | shell / message | shell / fetch |",
             "|---|---:|---:|---:|---:|---:|"]
        calls = sh[0]["small"]["calls"]
        big = sh[0]["big"]
        kib = big["body_bytes"] / 1024
        for case, what in (("small", f"`plugin:app|version`, no arguments ({calls} calls a launch)"),
                           ("big", f"the same with a {kib:,.0f} KiB JSON argument ({big['calls']} calls a launch)")):
            for key, label in (("median_us", "median from idle"), ("p90_us", "p90 from idle"),
                               ("p99_us", "p99 from idle"), ("mean_us", "mean, back to back")):
                if case == "big" and key == "p99_us":
                    continue  # too few calls a launch for it
                x, y, z = (over_rounds(r, case, key) for r in (sh, bm, bf))
                t.append(f"| {what}: {label} | {fmt(x, 0)} | {fmt(y, 0)} | {fmt(z, 0)} | {ratio(x, y)} | {ratio(x, z)} |")
        tables.append(t)
        tables.append(command_table(ipc_results))

    extra = []
    if ipc_results:
        step = ipc_results["shell"][0].get("timer_step_us")
        extra.append(f"The page's clock (performance.now()) steps by {step} µs here; medians and percentiles of "
                     "single calls come from known-phase sampling (see bench.js), the mean from the total time "
                     f"of the back-to-back loop. Each figure is the median over {args.ipc_rounds} launches of "
                     "each program.")
        (a1, a5, a15), (b1, b5, b15) = ipc_load
        answers = {json.dumps(r["command"][case]["answer"]) for runs in ipc_results.values() for r in runs
                   if "command" in r for case in ("small", "big")}
        extra.append(f"Every launch answered `{ipc_results['shell'][0]['command']['name']}` with "
                     f"{' or '.join(sorted(answers))}.")
        extra.append(f"Load average (1 / 5 / 15 min) at the start of the round trips {a1:.1f} / {a5:.1f} / "
                     f"{a15:.1f}, at their end {b1:.1f} / {b5:.1f} / {b15:.1f}.")
    names = lambda name: ", ".join(sorted(set(memory[name][0][2])))
    extra.append(f"Processes counted: shell {names('shell')}; bare {names('bare')}.")
    return tables, extra


def command_table(ipc_results):
    """The shell's page command and `plugin:app|version`, and, with --old-shell, the
    same calls of the other build in the same rounds with the ratio now / before."""
    sh = ipc_results["shell"]
    old = ipc_results.get("old")
    command = sh[0]["command"]
    name = command["name"]
    kib = command["big"]["body_bytes"] / 1024
    cases = ((("command", "small"), f"`{name}`, `{{\"request\":false}}` ({command['small']['calls']} calls a launch)"),
             (("command", "big"), f"`{name}` with a {kib:,.0f} KiB JSON argument, `{{\"request\":false,\"data\":\"…\"}}` "
                                  f"({command['big']['calls']} calls a launch)"),
             (("small",), f"`plugin:app|version`, no arguments ({sh[0]['small']['calls']} calls a launch)"),
             (("big",), f"`plugin:app|version` with a {sh[0]['big']['body_bytes'] / 1024:,.0f} KiB JSON argument "
                        f"({sh[0]['big']['calls']} calls a launch)"))
    keys = (("median_us", "median from idle"), ("p90_us", "p90 from idle"), ("mean_us", "mean, back to back"))
    if old:
        t = ["| round trip (µs) | shell now | shell before | ratio now / before |", "|---|---:|---:|---:|"]
    else:
        t = ["| round trip (µs) | shell |", "|---|---:|"]
    for path, what in cases:
        for key, label in keys:
            x = over_rounds(sh, *path, key)
            if old:
                y = over_rounds(old, *path, key)
                t.append(f"| {what}: {label} | {fmt(x, 0)} | {fmt(y, 0)} | {x / y:.3f} |" if y else
                         f"| {what}: {label} | {fmt(x, 0)} | {fmt(y, 0)} | – |")
            else:
                t.append(f"| {what}: {label} | {fmt(x, 0)} |")
    return t


def session_note():
    """Whether a status-notifier watcher was on the bus the programs ran against."""
    try:
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.kde.StatusNotifierWatcher"], capture_output=True, text=True).stdout
    except OSError:
        return "Whether a StatusNotifierWatcher was on the session bus could not be asked."
    present = "boolean true" in out
    return ("A StatusNotifierWatcher was on the session bus." if present else
            "No StatusNotifierWatcher was on the private session bus: the shell exports its tray item and "
            "menu and takes the item's bus name, and no host reads them.")


def machine_note(load_at_start):
    load = os.getloadavg()[0]
    try:
        webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                                text=True).stdout.strip()
    except OSError:
        webkit = "?"
    return (f"Measured {time.strftime('%Y-%m-%d')} on {os.cpu_count()} cores, load average (1 min) {load_at_start:.1f} at the "
            f"start and {load:.1f} at the end of the run, WebKitGTK {webkit}.")


def write_readme(tables, extra, note):
    body = [SECTION, "",
            "`bench/shell/run_bench.py` compares the shell with a bare WebKitGTK program",
            "(`bench/shell/bare_webview.cpp`: one GtkWindow and one WebKitWebView serving the same",
            "embedded table through the custom scheme with `serve_asset`, nothing else). Both embed",
            "the page `bench/shell/page/`, which reports ready right after filling its root: the",
            "shell through `desktop_frontend_ready`, the bare view through the script message",
            "handler \"ready\"; both write the label to `QUORVEX_DESKTOP_READY_FILE`, which the",
            "harness polls every millisecond. Everything runs under `xvfb-run -a dbus-run-session`",
            "with `NO_AT_BRIDGE=1` and temporary HOME and XDG_* folders. Every measure runs in",
            "rounds that launch each program once, in an order rotating from round to round.",
            "",
            "- Start-up: from just before the fork to the ready line; one unmeasured launch of each",
            "  first. With it, the CPU time the live threads of the program and its web and",
            "  network processes have used by then (`/proc/*/task/*/schedstat`), which a busy",
            "  machine disturbs less than the wall time.",
            "- IPC: with the local-fixture flag the page calls `plugin:app|version` in the shell;",
            "  in the bare view the message handler \"echo\" (with reply) or fetch() to its own",
            "  \"ipc\" scheme (reads the body, answers the version; no key check, no router) with",
            "  the very same JSON text as body. First with no arguments, then with one argument",
            "  of 1 MiB as JSON text (`{\"data\": \"0123…\"}`), which the framework parses and",
            "  the command ignores. `plugin:app|version` is the framework's own and never reaches",
            "  the shell's command table; so the shell's page then also calls",
            "  `desktop_notification_permission`, a page command of the table (router, argument",
            "  parse, decoder, body and answer, on the main thread) that changes nothing and",
            "  answers \"granted\" while the notification plugin is registered: with its one",
            "  argument (`{\"request\": false}`) and with 1 MiB of JSON text",
            "  (`{\"request\": false, \"data\": \"0123…\"}`), which the router parses whole and the",
            "  decoder passes over. The bare view has no command table and makes no such call.",
            "  The clock of the page is coarsened to 1 ms, so single calls",
            "  are timed by known-phase sampling: each call starts a counted wait after a clock",
            "  tick, the ticks it ends after bound its duration, and the survival curve over all",
            "  phases gives the quantiles. These calls start from an idle moment; the mean is of",
            "  the same number of calls back to back.",
            "- Memory: PSS, RSS and private memory (Private_Clean + Private_Dirty) summed over the",
            "  program and all its descendants (web and network processes) from",
            "  `/proc/<pid>/smaps_rollup`, a few seconds after ready. PSS splits shared pages among",
            "  every process mapping them, so it drops while other WebKit programs run on the",
            "  machine; private memory does not.",
            "- `--old-shell PATH`: another commit's `orvel-bench` (built with this page) joins the",
            "  start-up, memory and IPC rounds; in the IPC rounds the two shells are launched one",
            "  right after the other, the one first in even rounds, the other in odd ones. The",
            "  second table compares its start-up and memory with the shell's, the last its round",
            "  trips (ratio now / before for the median, p90 and mean).",
            "",
            "```",
            "cmake --preset bench",
            "cmake --build --preset bench --target orvel-bench bare_webview orvel -j4",
            "python3 bench/shell/run_bench.py build/bench [--old-shell OTHER/bench/shell/orvel-bench]",
            "```",
            "",
            "Ratio = shell / bare view; lower is better, 1.15 is the aim.",
            "",
            note,
            ""]
    for t in tables:
        body += t + [""]
    body += extra + [""]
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
    if args.old_shell:
        programs.append((Program("old", [args.old_shell], profiles), is_bench_ready))
    if args.orvel:
        programs.append((Program("orvel", [args.orvel], profiles), any_line))
    if args.bare_shipped:
        programs.append((Program("bare-shipped", [args.bare_shipped, "--bridge"], profiles), any_line))
    if args.old_orvel:
        programs.append((Program("old-orvel", [args.old_orvel], profiles), any_line))
    load_at_start = os.getloadavg()[0]
    bus_note = session_note()
    print(bus_note, flush=True)

    print(f"start-up: {args.runs} rounds …", flush=True)
    start, start_cpu = startup(programs, args.runs)
    for name, values in start.items():
        print(f"  {name}: median {statistics.median(values):.1f} ms, p90 {p90(values):.1f} ms, "
              f"range {min(values):.1f}–{max(values):.1f} ms; CPU median {statistics.median(start_cpu[name]):.1f} ms",
              flush=True)

    ipc_results = None
    ipc_load = None
    if not args.no_ipc:
        print(f"IPC round trips: {args.ipc_rounds} rounds …", flush=True)
        fixture = {"QUORVEX_DESKTOP_SIDECAR_FIXTURE": "1"}
        shells = [("shell", Program("shell-ipc", [args.shell], profiles, fixture))]
        if args.old_shell:
            shells.append(("old", Program("old-ipc", [args.old_shell], profiles, fixture)))
        slots = [shells, [("bare", Program("bare-ipc", [args.bare, "--ipc=message"], profiles))],
                 [("fetch", Program("bare-fetch", [args.bare, "--ipc=fetch"], profiles))]]
        load_before = os.getloadavg()
        ipc_results = ipc(slots, args.ipc_rounds)
        ipc_load = (load_before, os.getloadavg())
        for name, runs in ipc_results.items():
            for r in runs:
                print(f"  {name}: {json.dumps({k: v for k, v in r.items()})}", flush=True)

    print(f"idle memory: {args.memory_runs} rounds …", flush=True)
    memory = idle_memory(programs, args.idle, args.memory_runs)
    for name, readings in memory.items():
        print(f"  {name}: PSS MiB " + " ".join(f"{r[0] / 1024:.1f}" for r in readings), flush=True)
        print(f"  {name}: private MiB " + " ".join(f"{r[3] / 1024:.1f}" for r in readings), flush=True)

    tables, extra = report(args, start, start_cpu, ipc_results, ipc_load, memory)
    extra.append(bus_note)
    note = machine_note(load_at_start)
    print()
    for t in tables:
        print("\n".join(t))
        print()
    print("\n".join(extra))
    print(note)
    if not args.no_readme:
        write_readme(tables, extra, note)
        print(f"\nwritten to {README}")
    return 0


def main(argv):
    args = parse_args(argv)
    if INNER not in os.environ:
        return reexec_in_session(argv)
    return main_inner(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
