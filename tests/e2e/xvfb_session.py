#!/usr/bin/env python3
"""Runs a command against a virtual X server of its own.

  xvfb_session.py [-s "server arguments"] [--] command [argument ...]

Used in place of `xvfb-run -a`, which picks a display number by looking for lock files
and can, with many tests starting at once, leave a client facing a server that is not
(or no longer) its own. Here the server itself claims the first display whose sockets
it can bind (-displayfd) and says which one once it accepts connections; a private
cookie keeps every client on exactly that server.

The command's exit status is passed on. When the command fails, or the server ends
before the command does, the server's own output is printed to stderr, so a failed
run says whether the display was the trouble."""
import os
import secrets
import select
import signal
import subprocess
import sys
import tempfile
import time

SERVER_ARGS = "-screen 0 1280x1024x24"
# A loaded machine running sanitizer builds in parallel can take long to start a server;
# nothing waits on this deadline unless the server hangs.
START_DEADLINE = 120
START_ATTEMPTS = 5


# What the server prints for each display number it finds taken while it looks for one.
SCAN_NOISE = ("SocketCreateListener() failed", "server already running")


def tail(path, lines=40):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            kept = [line for line in f if not any(noise in line for noise in SCAN_NOISE)]
        return "".join(kept[-lines:])
    except OSError as e:
        return f"(no server log: {e})"


def start_server(server_args, auth, log_path):
    """Starts Xvfb; returns (process, display number) once it accepts connections."""
    problems = []
    for attempt in range(START_ATTEMPTS):
        read_end, write_end = os.pipe()
        with open(log_path, "ab") as log:
            log.write(f"== attempt {attempt + 1}: Xvfb -displayfd {server_args}\n".encode())
            log.flush()
            # -noreset: by default the server resets whenever its last client leaves, and
            # drops every connection still being set up while it does; a test that polls
            # the display with short-lived tools while its first long-lived client (the
            # window manager, the shell) connects would see that client fail to open it.
            server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-auth",
                                       auth, *server_args.split()],
                                      pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        os.close(write_end)
        reported = b""
        deadline = time.monotonic() + START_DEADLINE
        try:
            while not reported.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    break
                chunk = os.read(read_end, 64)
                if not chunk:  # the server ended without claiming a display
                    break
                reported += chunk
        finally:
            os.close(read_end)
        if reported.endswith(b"\n") and reported.strip().isdigit():
            return server, int(reported)
        server.kill()
        code = server.wait()
        problems.append(f"attempt {attempt + 1}: server exit {code}, reported {reported!r}")
    sys.stderr.write("xvfb_session: no X server started: " + "; ".join(problems) + "\n" + tail(log_path) + "\n")
    sys.exit(1)


def stop(proc, grace=10):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    args = sys.argv[1:]
    server_args = SERVER_ARGS
    if args[:1] == ["-s"]:
        server_args, args = args[1], args[2:]
    if args[:1] == ["--"]:
        args = args[1:]
    if not args:
        sys.exit(__doc__)

    with tempfile.TemporaryDirectory(prefix="xvfb-session-") as tmp:
        auth = os.path.join(tmp, "Xauthority")
        log_path = os.path.join(tmp, "xvfb.log")
        cookie = secrets.token_hex(16)
        open(auth, "wb").close()
        # The server loads every cookie in the file whatever display it names; clients
        # look theirs up by display number, added once the number is known.
        subprocess.run(["xauth", "-q", "-f", auth, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie], check=True)
        server, number = start_server(server_args, auth, log_path)
        command = None
        try:
            subprocess.run(["xauth", "-q", "-f", auth, "add", f":{number}", "MIT-MAGIC-COOKIE-1", cookie], check=True)
            env = dict(os.environ, DISPLAY=f":{number}", XAUTHORITY=auth)
            command = subprocess.Popen(args, env=env)

            def forward(signum, _frame):
                if command.poll() is None:
                    command.send_signal(signum)

            for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                signal.signal(signum, forward)
            code = command.wait()
        finally:
            if command is not None and command.poll() is None:
                command.kill()
                command.wait()
            server_code = server.poll()
            stop(server)
        if code != 0 or server_code is not None:
            ended = f"ended with {server_code} during the run" if server_code is not None else "ran throughout"
            sys.stderr.write(f"xvfb_session: the command exited with {code}; X server :{number} (pid {server.pid}) "
                             f"{ended}; its output:\n{tail(log_path)}\n")
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
