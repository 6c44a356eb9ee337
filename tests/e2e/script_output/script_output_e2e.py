#!/usr/bin/env python3
"""What the scripts a person runs show while they build and check, against stand-ins for
cmake (printing ninja's output) and clang-tidy.

  script_output_e2e.py <scripts folder>

In a log (not a terminal) the build's progress is a line per tenth, with no carriage
return; on a terminal it is one line rewritten in place, cut to the terminal's width;
a failed step's errors are shown in full, or picked out of the log; ORVEL_JOBS sets the
processors. scripts/tidy shows the diagnostics and one verdict, no line per file, and
fails on a warning."""
import fcntl
import json
import os
import pty
import shutil
import struct
import subprocess
import sys
import tempfile
import termios

SCRIPTS = os.path.abspath(sys.argv[1])

# Ninja's output as the build sees it through a pipe: each step's status line when it
# ends; a failed step's line is followed by FAILED, its command and the compiler's words,
# and a step that was running meanwhile still reports before ninja stops.
FAKE_CMAKE = r"""#!/usr/bin/env bash
printf '%s | NINJA_STATUS=%s\n' "$*" "${NINJA_STATUS-}" >>"$FAKE_CALLS"
[ "$1" = --build ] || { echo "-- Configuring done"; exit 0; }
[ "${FAKE_STEPS:-300}" != 0 ] || { echo "[0/2] Re-checking globbed directories..."; echo "ninja: no work to do."; exit 0; }
steps=${FAKE_STEPS:-300}
echo "[0/2] Re-checking globbed directories..."
for ((i = 1; i <= steps; i++)); do
  if [ "$i" = "${FAKE_FAIL_AT:-0}" ]; then
    echo "[$i/$steps] Building CXX object obj/broken.o"
    cat "$FAKE_ERRORS"
    echo "[$((i + 1))/$steps] Building CXX object obj/other.o"
    echo "ninja: build stopped: subcommand failed."
    exit 1
  fi
  echo "[$i/$steps] Building CXX object obj/step_$i.o"
done
"""

ERRORS = """FAILED: obj/broken.o
c++ -Werror -c broken.cpp -o obj/broken.o
broken.cpp:3:9: error: expected primary-expression before ';' token
    3 | int x = ;
      |         ^
cc1plus: all warnings being treated as errors
"""

# clang-tidy: a line of noise per file on standard error whatever --quiet says, and for
# a file named bad*.cpp a diagnostic and a failure.
FAKE_TIDY = r"""#!/usr/bin/env bash
printf '%s\n' "$*" >>"$FAKE_CALLS"
status=0
for f in "$@"; do
  case "$f" in -*) continue;; esac
  case "$(basename "$f")" in
    bad*.cpp)
      printf '%s:2:5: warning: invalid case style for variable '"'"'BadName'"'"' [readability-identifier-naming]\n' "$f"
      printf 'int BadName = 0;\n    ^~~~~~~\n    bad_name\n'
      echo "1 warning generated." >&2
      echo "1 warning treated as error" >&2
      echo "Error while processing $f." >&2
      status=1;;
    *) echo "12345 warnings generated." >&2;;
  esac
done
exit $status
"""


def make_tools(tmp):
    bin_dir = os.path.join(tmp, "bin")
    os.makedirs(bin_dir)
    for name, text in (("cmake", FAKE_CMAKE), ("clang-tidy-14", FAKE_TIDY)):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    errors = os.path.join(tmp, "errors.txt")
    with open(errors, "w") as f:
        f.write(ERRORS)


def environment(tmp, **extra):
    bin_dir, errors = os.path.join(tmp, "bin"), os.path.join(tmp, "errors.txt")
    env = {k: v for k, v in os.environ.items() if k not in ("ORVEL_JOBS", "NINJA_STATUS")}
    env.update(PATH=bin_dir + os.pathsep + env["PATH"], FAKE_CALLS=os.path.join(tmp, "calls"),
               FAKE_ERRORS=errors, TERM="xterm", NINJA_STATUS="%p ")
    env.update(extra)
    return env


def calls(tmp):
    with open(os.path.join(tmp, "calls")) as f:
        return f.read().splitlines()


def build_command(log=None):
    """The build as scripts/test (no log) and scripts/run (a log) make it, printing as "test"."""
    body = f'. "{SCRIPTS}/lib.bash" && '
    if log:
        body += f'build_log="{log}" && '
    return ["bash", "-c", body + "configure default && build default", "test"]


def run_piped(cmd, env, cwd):
    p = subprocess.run(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    return p.returncode, p.stdout.decode()


def run_on_terminal(cmd, env, cwd, columns):
    """Runs cmd with a terminal of `columns` columns as its output; returns what it wrote."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    # The terminal as it is written to: no newline translation.
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every writer has closed the terminal
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    return p.wait(), out.decode()


def check(problems, condition, message):
    if not condition:
        problems.append(message)


def case_log(tmp):
    problems = []
    code, out = run_piped(build_command(), environment(tmp, ORVEL_JOBS="3"), tmp)
    expected = [f"test: building: {p}% ({p * 3} of 300 steps)" for p in range(10, 100, 10)]
    expected.append("test: built (300 steps)")
    check(problems, code == 0, f"exit {code}")
    check(problems, "\r" not in out, "a carriage return in a log")
    check(problems, out.splitlines() == expected, f"lines {out.splitlines()!r}, expected {expected!r}")
    build_calls = [c for c in calls(tmp) if c.startswith("--build")]
    check(problems, build_calls == ["--build --preset default -j 3 | NINJA_STATUS=[%f/%t] "],
          f"the build was asked as {build_calls!r}")
    return problems


def case_terminal(tmp):
    problems = []
    code, out = run_on_terminal(build_command(), environment(tmp), tmp, columns=40)
    check(problems, code == 0, f"exit {code}")
    check(problems, out.count("\n") == 1 and out.endswith("\r\x1b[Ktest: built (300 steps)\n"),
          f"the progress is not one line ending in the result: {out[-200:]!r}")
    shown = [s for s in out.rstrip("\n").split("\r\x1b[K") if s]
    check(problems, "test: [150/300] Building CXX object obj" in shown,
          f"step 150 is not shown cut to the width: {shown[140:160]!r}")
    check(problems, all(len(s) <= 39 for s in shown), "a line wider than the terminal")
    return problems


def case_failure_shown(tmp):
    problems = []
    code, out = run_piped(build_command(), environment(tmp, FAKE_FAIL_AT="100"), tmp)
    check(problems, code == 1, f"exit {code}")
    expected = ["test: building: 10% (30 of 300 steps)", "test: building: 20% (60 of 300 steps)",
                "test: building: 30% (90 of 300 steps)", *ERRORS.splitlines(),
                "ninja: build stopped: subcommand failed."]
    check(problems, out.splitlines() == expected, f"lines {out.splitlines()!r}, expected {expected!r}")
    return problems


def case_failure_logged(tmp):
    problems = []
    log = os.path.join(tmp, "run.log")
    env = environment(tmp, FAKE_FAIL_AT="100")
    code, out = run_piped(build_command(log), env, tmp)
    check(problems, code == 1, f"exit {code}")
    check(problems, out.splitlines() == [f"test: building: {p}% ({p * 3} of 300 steps)" for p in (10, 20, 30)],
          f"the screen got {out.splitlines()!r}")
    with open(log) as f:
        logged = f.read()
    check(problems, "[99/300] Building CXX object obj/step_99.o\n" in logged and ERRORS in logged,
          "the log does not hold the whole output")
    code, picked = run_piped(["bash", "-c", f'. "{SCRIPTS}/lib.bash" && build_errors "{log}"', "test"], env, tmp)
    expected = ERRORS + "ninja: build stopped: subcommand failed.\n"
    check(problems, code == 0 and picked == expected, f"build_errors gave {picked!r}, expected {expected!r}")
    return problems


def case_jobs(tmp):
    problems = []
    for bad in ("0", "four", "-2"):
        code, out = run_piped(build_command(), environment(tmp, ORVEL_JOBS=bad), tmp)
        check(problems, code == 2 and f"ORVEL_JOBS={bad}" in out, f"ORVEL_JOBS={bad}: exit {code}, {out!r}")
    env = environment(tmp, FAKE_STEPS="0")
    nproc = subprocess.run(["nproc"], env=env, capture_output=True, text=True, check=True).stdout.strip()
    code, out = run_piped(build_command(), env, tmp)
    check(problems, code == 0 and out == "test: the build is up to date\n", f"up to date: exit {code}, {out!r}")
    check(problems, f"--build --preset default -j {nproc} | NINJA_STATUS=[%f/%t] " in calls(tmp),
          f"without ORVEL_JOBS the build was not given all {nproc} processors: {calls(tmp)!r}")
    return problems


def tidy_tree(tmp, names):
    """A tree scripts/tidy can run in: its scripts, a compile database over src/ (and a
    file outside it, which is not checked)."""
    repo = os.path.join(tmp, "repo")
    os.makedirs(os.path.join(repo, "scripts"))
    for name in ("tidy", "lib.bash"):
        shutil.copy(os.path.join(SCRIPTS, name), os.path.join(repo, "scripts", name))
    os.makedirs(os.path.join(repo, "src", "text"))
    os.makedirs(os.path.join(repo, "build", "default"))
    entries = [{"directory": os.path.join(repo, "build", "default"), "file": f"../../src/text/{n}",
                "command": "c++ -c"} for n in names]
    entries.append({"directory": repo, "file": "tools/generator.cpp", "command": "c++ -c"})
    with open(os.path.join(repo, "build", "default", "compile_commands.json"), "w") as f:
        json.dump(entries, f)
    return repo


def run_tidy(tmp, names):
    repo = tidy_tree(tmp, names)
    code, out = run_piped(["bash", os.path.join(repo, "scripts", "tidy")],
                          environment(tmp, ORVEL_JOBS="2", FAKE_STEPS="0"), tmp)
    checked = [c for c in calls(tmp) if not c.startswith("--")]
    return repo, code, out, checked


def case_tidy_clean(tmp):
    problems = []
    names = [f"file_{i}.cpp" for i in range(10)]
    repo, code, out, checked = run_tidy(tmp, names)
    lines = out.splitlines()
    check(problems, code == 0, f"exit {code}")
    check(problems, lines[-1:] == ["tidy: src/ is clean (10 files)"], f"verdict {lines[-1:]!r}")
    check(problems, all(line.startswith("tidy: ") for line in lines) and "\r" not in out,
          f"lines other than the script's own: {lines!r}")
    check(problems, len(lines) <= 15, f"{len(lines)} lines for 10 files")
    files = sorted(w for c in checked for w in c.split() if w.endswith(".cpp"))
    check(problems, files == sorted(os.path.join(repo, "src", "text", n) for n in names),
          f"clang-tidy was run over {files!r}")
    return problems


def case_tidy_warning(tmp):
    problems = []
    names = [f"file_{i}.cpp" for i in range(10)] + ["bad_one.cpp", "bad_two.cpp"]
    repo, code, out, _ = run_tidy(tmp, names)
    lines = out.splitlines()
    check(problems, code == 1, f"exit {code}")
    for bad in ("bad_one.cpp", "bad_two.cpp"):
        path = os.path.join(repo, "src", "text", bad)
        block = (f"{path}:2:5: warning: invalid case style for variable 'BadName' [readability-identifier-naming]\n"
                 "int BadName = 0;\n    ^~~~~~~\n    bad_name\n")
        check(problems, block in out, f"the diagnostic of {bad} is not shown whole")
    check(problems, not any("generated." in line or "treated as error" in line or "Error while processing" in line
                            for line in lines), f"clang-tidy's lines per file are shown: {lines!r}")
    check(problems, lines[-1:] == ["tidy: 2 diagnostics in src/ (12 files checked); every warning fails the check"],
          f"verdict {lines[-1:]!r}")
    return problems


CASES = [case_log, case_terminal, case_failure_shown, case_failure_logged, case_jobs, case_tidy_clean,
         case_tidy_warning]


def main():
    failed = False
    for case in CASES:
        with tempfile.TemporaryDirectory(prefix="orvel-script-output-") as tmp:
            make_tools(tmp)
            problems = case(tmp)
        if problems:
            failed = True
            print(f"FAILED {case.__name__}:")
            for p in problems:
                print("  -", p)
        else:
            print(f"ok {case.__name__}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
