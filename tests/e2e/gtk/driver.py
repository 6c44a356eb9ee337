#!/usr/bin/env python3
"""Runs one scenario of backend_demo in a private HOME and checks its outcome.

Usage: driver.py DEMO SCENARIO  (inside xvfb_session.py and dbus-run-session)
"""
import contextlib
import os
import subprocess
import sys
import tempfile
import time



def scratch_dir():
    # The engine's helper processes may still write their caches for a moment after the
    # application has exited; leftovers in a scratch folder are no failure.
    return tempfile.TemporaryDirectory(ignore_cleanup_errors=True)


def scratch_env(root, scenario, **extra):
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                      ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    env["NO_AT_BRIDGE"] = "1"
    env["ORVEL_DEMO_SCENARIO"] = scenario
    env.update(extra)
    return env


def run_page_scenario(demo, scenario, **extra):
    with scratch_dir() as root:
        proc = subprocess.run([demo], env=scratch_env(root, scenario, **extra), capture_output=True, text=True,
                              timeout=60)
    print(proc.stdout, end="")
    sys.stderr.write(proc.stderr)
    results = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
    if proc.returncode != 0 or results != ["RESULT ok"]:
        sys.exit(f"{scenario}: exit {proc.returncode}, {results}")


def read_line(proc, prefix, deadline):
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            return None
        print(line, end="")
        if line.startswith(prefix):
            return line.rstrip("\n")
    return None


@contextlib.contextmanager
def running_app(demo, env):
    """A demo that has reported READY; a termination signal must then end it normally."""
    app = subprocess.Popen([demo], env=env, stdout=subprocess.PIPE, text=True)
    try:
        if read_line(app, "READY", time.time() + 30) is None:
            sys.exit("the application never became ready")
        yield app
        app.terminate()
        code = app.wait(timeout=20)
        if code != 0:
            sys.exit(f"SIGTERM ended the application with {code}")
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


def single_instance(demo):
    with scratch_dir() as root:
        env = scratch_env(root, "single")
        with running_app(demo, env) as first:
            workdir = os.path.join(root, "elsewhere")
            os.mkdir(workdir)
            second = subprocess.run([demo, "--flag", "two words"], env=env, cwd=workdir, capture_output=True,
                                    text=True, timeout=30)
            if second.returncode != 0:
                sys.exit(f"the second launch exited with {second.returncode}: {second.stderr}")
            if "READY" in second.stdout:
                sys.exit("the second launch opened its own page")
            line = read_line(first, "SECOND ", time.time() + 10)
            expected_args = '"--flag","two words"]'
            if line is None or expected_args not in line or not line.endswith(" cwd=" + workdir):
                sys.exit(f"the first instance was not told of the second launch: {line}")


def window_and_run_events(demo):
    """What the display server and the desktop do to a running application reaches its hooks."""
    with scratch_dir() as root:
        env = scratch_env(root, "events")
        with running_app(demo, env) as app:
            found = subprocess.run(["xdotool", "search", "--sync", "--name", "^Orvel demo$"], env=env,
                                   capture_output=True, text=True, timeout=20)
            window_id = found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None
            if window_id is None:
                sys.exit(f"the window was not found on the display: {found.stderr}")
            subprocess.run(["xdotool", "windowsize", window_id, "640", "480"], env=env, check=True, timeout=20)
            if read_line(app, "WINDOW main resized 640x480", time.time() + 15) is None:
                sys.exit("a resize by the display server was not reported")
            # The desktop brings a running application forward over its bus name.
            subprocess.run(["gdbus", "call", "--session", "--dest", "org.orvel.BackendDemo", "--object-path",
                            "/org/orvel/BackendDemo", "--method", "org.freedesktop.Application.Activate", "{}"],
                           env=env, check=True, capture_output=True, timeout=20)
            if read_line(app, "REOPEN visible", time.time() + 15) is None:
                sys.exit("activation was not reported as a reopen")
            if read_line(app, "WINDOW main theme dark", time.time() + 15) is None:
                sys.exit("the switch to a dark colour scheme was not reported")


def setup_failure(demo):
    with scratch_dir() as root:
        proc = subprocess.run([demo], env=scratch_env(root, "setup_fail"), capture_output=True, text=True,
                              timeout=60)
    if proc.returncode != 101 or "setup went wrong: 托盘" not in proc.stderr:
        sys.exit(f"setup failure: exit {proc.returncode}, stderr {proc.stderr!r}")


def main():
    demo, scenario = sys.argv[1], sys.argv[2]
    if scenario == "single":
        single_instance(demo)
    elif scenario == "events":
        window_and_run_events(demo)
    elif scenario == "setup_fail":
        setup_failure(demo)
    elif scenario in ("throttle", "throttle_control"):
        # A throttled hidden page fires its 10 ms interval about once a second; at full
        # rate it fires dozens of times. The control run, with throttling left on, shows
        # that the measurement does see the slowdown.
        control = scenario == "throttle_control"
        with scratch_dir() as root:
            env = scratch_env(root, "throttle", ORVEL_DEMO_THROTTLING="1" if control else "0")
            proc = subprocess.run([demo], env=env, capture_output=True, text=True, timeout=60)
        print(proc.stdout, end="")
        notes = [l for l in proc.stdout.splitlines() if l.startswith("NOTE hidden timer rate ")]
        if proc.returncode != 0 or not notes:
            sys.exit(f"no rate measured (exit {proc.returncode}): {proc.stdout} {proc.stderr}")
        rate = float(notes[0].split()[4].rstrip("/s"))
        if control and rate > 20:
            sys.exit(f"throttling left on, yet the hidden page ran {rate}/s")
        if not control and rate < 20:
            sys.exit(f"the hidden page was throttled to {rate}/s")
    else:
        run_page_scenario(demo, scenario)


if __name__ == "__main__":
    main()
