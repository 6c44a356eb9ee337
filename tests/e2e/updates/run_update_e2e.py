#!/usr/bin/env python3
"""Self-update end to end, one scenario per run.

Packages the old (1.9.8) and new (1.9.9) test builds with scripts/package and a
throwaway minisign key, installs the old one into a temporary install tree, serves the
new release from two loopback HTTPS mirrors (certificate authority made here), starts
the installed shell under Xvfb and a private D-Bus session and watches what happens:

  full          the page checks and installs; the shell restarts into 1.9.9 in place
  patch         the same through a patch from the cached 1.9.8 build
  watchdog      a page that never reports ready: the watchdog updates unattended
  cancel        the page cancels during the download: 1.9.8 keeps running, tree unchanged
  mirrors_down  no mirror delivers the release: likewise
  tampered      the release bytes differ from the signed ones: likewise
  hostile       a signed release whose links lead out of the tree through one another:
                the install is refused, 1.9.8 keeps running, tree unchanged
  foreign_cache the genuine 1.9.9 build already sits in the update cache, but another
                account could have written it: it is downloaded afresh and installed
  no_libcrypto  the hashing library cannot be loaded: the watchdog's unattended check
                fails and is logged, the shell keeps running, the seed stays in the cache
"""
import argparse
import base64
import gzip
import hashlib
import io
import http.server
import json
import os
import re
import shutil
import socketserver
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from shell_driver import XVFB_SESSION, Checks, findings, shell_env, stop  # noqa: E402

IDENTIFIER = "com.zandrell.quorvex"
NOT_READY = "frontend never reported ready; checking for an update from the desktop side"


def make_pki(d, openssl):
    def run(*args):
        subprocess.run([openssl, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=Orvel Update Test CA", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
        "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr")
    with open(f"{d}/ext.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-days", "2", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-extfile", f"{d}/ext.cnf", "-out", f"{d}/server.pem")


class Mirror:
    """An HTTPS mirror on 127.0.0.1 serving files under `prefix`, with "bytes=a-" and
    "bytes=a-b" ranges, and two faults: `down` (503 for release files) and `hold`
    (an open-ended download stops after its first 64 KiB until `release` is set)."""

    def __init__(self, pki, prefix=""):
        self.prefix = prefix
        self.files = {}
        self.log = []
        self.down = False
        self.hold = False
        self.release = threading.Event()
        mirror = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                rng = self.headers.get("Range") or "-"
                mirror.log.append(f"GET {self.path} {rng}")
                path = self.path[len(mirror.prefix):] if self.path.startswith(mirror.prefix) else None
                body = mirror.files.get(path)
                if body is None or (mirror.down and path.startswith("/releases/")):
                    self.send_response(404 if body is None else 503)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                start, end, status = 0, len(body) - 1, 200
                m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng)
                if m:
                    start = int(m.group(1))
                    if m.group(2):
                        end = min(int(m.group(2)), len(body) - 1)
                    if start >= len(body):
                        self.send_response(416)
                        self.send_header("Content-Range", f"bytes */{len(body)}")
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    status = 206
                part = body[start:end + 1]
                self.send_response(status)
                self.send_header("Content-Length", str(len(part)))
                if status == 206:
                    self.send_header("Content-Range", f"bytes {start}-{end}/{len(body)}")
                self.end_headers()
                held = mirror.hold and m is not None and not m.group(2) and path.startswith("/releases/")
                if held:
                    self.wfile.write(part[:65536])
                    self.wfile.flush()
                    mirror.release.wait(60)
                    part = part[65536:]
                self.wfile.write(part)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{pki}/server.pem", f"{pki}/server.key")
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def base(self, host):
        return f"https://{host}:{self.port}{self.prefix}"


def package(args, work, exe, version, out, base, patch_from=None, notes=None):
    cmd = [sys.executable, args.package, "--out", out, "--secret-key", f"{work}/key.sec", "--mirror-base", base,
           "--executable", exe, "--version", version, "--minisign", args.minisign, "--bsdiff", args.bsdiff,
           "--pub-date", "2026-01-02T03:04:05+08:00"]
    if patch_from:
        cmd += ["--patch-from", patch_from]
    if notes:
        cmd += ["--notes", notes]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def sign(args, work, path):
    subprocess.run([args.minisign, "-S", "-s", f"{work}/key.sec", "-m", path, "-x", f"{path}.minisig"], check=True,
                   stdout=subprocess.DEVNULL)
    return base64.b64encode(read(f"{path}.minisig", "rb")).decode("ascii")


def make_hostile(args, work, out, version):
    """Adds two links to the packaged release, each reading as staying inside the tree but
    leading out of it through the other (the second named before the first exists), and
    signs archive and integrity record again with the same key."""
    archive = f"{out}/releases/orvel-{version}-linux-x86_64.tar.gz"
    raw = io.BytesIO()
    with tarfile.open(archive, "r:gz") as src, tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as dst:
        for member in src.getmembers():
            dst.addfile(member, src.extractfile(member) if member.isfile() else None)
        for name, target in (("./escape", "here/here/../../outside"), ("./here", ".")):
            link = tarfile.TarInfo(name)
            link.type, link.linkname = tarfile.SYMTYPE, target
            dst.addfile(link)
    data = gzip.compress(raw.getvalue(), mtime=0)
    with open(archive, "wb") as f:
        f.write(data)
    manifest = json.loads(read(f"{out}/latest.json"))
    entry = manifest["platforms"]["linux-x86_64"]
    record = json.loads(base64.b64decode(entry["integrity"]["payload"]))
    record.update(sha256=hashlib.sha256(data).hexdigest(), size=len(data))
    payload = json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    with open(f"{work}/integrity.json", "wb") as f:
        f.write(payload)
    entry["signature"] = sign(args, work, archive)
    entry["integrity"] = {"payload": base64.b64encode(payload).decode("ascii"),
                          "signature": sign(args, work, f"{work}/integrity.json")}
    with open(f"{out}/latest.json", "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=2)


def tree_state(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
            else:
                out[rel] = "dir" if os.path.isdir(p) else "link"
    return out


def beside(install):
    """The names beside the install tree but the install lock, which stays once made."""
    return sorted(n for n in os.listdir(os.path.dirname(install)) if n != ".orvel.lock")


def processes_running(exe):
    """Pids whose executable is `exe`."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/exe") == exe:
                pids.append(int(pid))
        except OSError:
            pass
    return pids


def read(path, mode="r"):
    if not os.path.exists(path):
        return b"" if "b" in mode else ""
    with open(path, mode) as f:
        return f.read()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario")
    for name in ("old", "new", "silent", "package", "minisign", "bsdiff", "openssl"):
        p.add_argument(f"--{name}", required=True)
    args = p.parse_args()
    scenario = args.scenario
    checks = Checks()
    check = checks.check

    with tempfile.TemporaryDirectory() as work:
        make_pki(work, args.openssl)
        subprocess.run([args.minisign, "-G", "-W", "-f", "-p", f"{work}/key.pub", "-s", f"{work}/key.sec"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pubkey = __import__("base64").b64encode(read(f"{work}/key.pub", "rb")).decode()
        oss, site = Mirror(work), Mirror(work, "/site")
        base = oss.base("127.0.0.1")

        unattended = scenario in ("watchdog", "no_libcrypto")
        old_exe = args.silent if unattended else args.old
        package(args, work, old_exe, "1.9.8", f"{work}/old", base)
        old_archive = f"{work}/old/releases/orvel-1.9.8-linux-x86_64.tar.gz"
        package(args, work, args.new, "1.9.9", f"{work}/new", base,
                patch_from=old_archive if scenario == "patch" else None,
                notes="e2e:cancel" if scenario == "cancel" else "修复若干问题")
        if scenario == "hostile":
            make_hostile(args, work, f"{work}/new", "1.9.9")
        for mirror in (oss, site):
            mirror.files["/latest.json"] = read(f"{work}/new/latest.json", "rb")
            for name in os.listdir(f"{work}/new/releases"):
                if not name.endswith(".minisig"):
                    mirror.files["/releases/" + name] = read(f"{work}/new/releases/{name}", "rb")
            mirror.down = scenario == "mirrors_down"
            mirror.hold = scenario == "cancel"
        release_name = "/releases/orvel-1.9.9-linux-x86_64.tar.gz"
        if scenario == "tampered":
            for mirror in (oss, site):
                data = bytearray(mirror.files[release_name])
                data[len(data) // 2] ^= 0x01
                mirror.files[release_name] = bytes(data)

        home = f"{work}/home"
        install = f"{home}/opt/orvel"
        os.makedirs(os.path.dirname(install))
        shutil.copytree(f"{work}/old/orvel", install, symlinks=True)
        before = tree_state(install)
        # A person's own folders beside the installation, named like the install's own.
        own = [".orvel.old-backup", ".orvel.new-backup"] if scenario == "mirrors_down" else []
        if scenario == "mirrors_down":
            # What a kill right after an exchange leaves: the old tree in the install's
            # marked staging folder. No install runs in this scenario, so only the
            # start-up removes it; it leaves the person's folders alone.
            shutil.copytree(install, f"{home}/opt/.orvel.new-k1LLed/tree", symlinks=True)
            open(f"{home}/opt/.orvel.new-k1LLed/orvel-install-staging", "w").close()
            for name in own:
                shutil.copytree(install, f"{home}/opt/{name}", symlinks=True)
        cache = f"{home}/cache/{IDENTIFIER}/updates"
        if scenario in ("patch", "no_libcrypto"):
            os.makedirs(cache)
            shutil.copyfile(old_archive, f"{cache}/installer-seed.bin")
        new_archive = f"{work}/new/releases/orvel-1.9.9-linux-x86_64.tar.gz"
        foreign = f"{cache}/{hashlib.sha256(read(new_archive, 'rb')).hexdigest()}.bin"
        if scenario == "foreign_cache":
            # The genuine build, but writable by anyone (and another account's where the
            # test may hand it over): whoever can write it could change it before the install.
            os.makedirs(cache)
            shutil.copyfile(new_archive, foreign)
            os.chmod(foreign, 0o666)
            if os.geteuid() == 0:
                os.chown(foreign, 65534, 65534)
        command = [f"{install}/orvel"]
        if scenario == "no_libcrypto":
            # Only the shell meets the empty library; the session around it does not.
            os.makedirs(f"{work}/unloadable")
            open(f"{work}/unloadable/libcrypto.so.3", "wb").close()
            command = ["env", f"LD_LIBRARY_PATH={work}/unloadable", *command]

        env = shell_env(home, ORVEL_TEST_UPDATE_MIRRORS=f"{base} {site.base('localhost')}",
                        ORVEL_TEST_UPDATE_CA=f"{work}/ca.pem", ORVEL_TEST_UPDATE_PUBKEY=pubkey,
                        ORVEL_TEST_UPDATE_READY_WAIT_MS="1500" if unattended else "600000")
        env.pop("DISPLAY", None)
        log_path = f"{home}/data/{IDENTIFIER}/logs/frontend.log"
        with open(f"{work}/stderr.txt", "wb") as err:
            proc = subprocess.Popen([*XVFB_SESSION, "dbus-run-session", "--", *command], env=env,
                                    stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        succeeds = scenario in ("full", "patch", "watchdog", "foreign_cache")
        text = ""
        running = []
        alive = False
        try:
            deadline = time.time() + 300  # only a hung run meets it
            while time.time() < deadline and proc.poll() is None:
                text = read(log_path)
                if scenario == "cancel" and "frontend info e2e cancel null" in text:
                    oss.release.set()
                    site.release.set()
                if succeeds and read(f"{home}/ready", "rb") == b"1.9.9\n":
                    running = processes_running(f"{install}/orvel")
                    break
                if not succeeds and read(f"{home}/ready", "rb") == b"1.9.9\n":
                    break  # installed where it must not be: the checks below say so
                if not succeeds and ("frontend info e2e install rejected:" in text or "update check failed: " in text):
                    time.sleep(0.5)  # lines written in the same moment
                    running = processes_running(f"{install}/orvel")
                    break
                time.sleep(0.1)
            alive = proc.poll() is None
        finally:
            oss.release.set()
            site.release.set()
            stop(proc)
        text = read(log_path)
        stderr_text = read(f"{work}/stderr.txt")
        cached = sorted(os.listdir(cache)) if os.path.isdir(cache) else []
        info = (f"\nlog:\n{text[-4000:]}\nstderr:\n{stderr_text[-3000:]}\nmirrors:\n{oss.log}\n{site.log}"
                f"\nupdate cache: {cached}")
        messages = [re.sub(r"^\d+ desktop ", "", line) for line in text.splitlines()]
        # As the shell sent them (its trace): the page's own reports of the last events
        # may be overtaken by the restart.
        progress = [json.loads(line.split(" ", 4)[4]) for line in stderr_text.splitlines()
                    if line.startswith("trace: emit * desktop-update-progress ")]
        f = findings(text, "e2e")
        ready = read(f"{home}/ready", "rb")

        check("the shell ran until the outcome", alive, info)
        check("one process runs the installed executable", len(running) == 1, f"{running}{info}")
        if not unattended:
            check("the check found 1.9.9", '"available":true,"version":"1.9.9"' in f.get("check", ""), info)
            check("the check's pubDate", '"pubDate":"2026-01-02 3:04:05.0 +08:00:00"' in f.get("check", ""), info)

        if succeeds:
            check("the restarted process reports 1.9.9", ready == b"1.9.9\n", f"{ready!r}{info}")
            after = tree_state(install)
            check("the install path holds the new tree", after == tree_state(f"{work}/new/orvel"), info)
            check("nothing is left beside the install tree", beside(install) == ["orvel"], beside(install))
            downloading = [e for e in progress if e["stage"] == "downloading"]
            installing = [e for e in progress if e["stage"] == "installing"]
            check("downloading events", downloading, info)
            check("one installing event at 100 %", len(installing) == 1 and installing[0]["percent"] == 100,
                  f"{installing}{info}")
            check("downloading comes from a named mirror",
                  all(e["source"] in ("OSS", "官网") for e in downloading), downloading)
            check("the old page got no answer to its install", "install" not in f, f.get("install"))
            if scenario == "patch":
                fetched = " ".join(oss.log + site.log)
                check("the patch was fetched", ".bsdiff" in fetched, fetched)
                check("the full release was not downloaded", f"GET {release_name} bytes=0-" not in fetched
                      and f"GET /site{release_name} bytes=0-" not in fetched.replace("bytes=0-131071", ""), fetched)
                check("the download is incremental", downloading and all(e["incremental"] for e in downloading),
                      downloading)
            if scenario == "foreign_cache":
                fetched = " ".join(oss.log + site.log).replace("bytes=0-131071", "")
                check("the full release was downloaded afresh",
                      f"GET {release_name} bytes=0-" in fetched or f"GET /site{release_name} bytes=0-" in fetched,
                      fetched)
                st = os.lstat(foreign)
                check("the cached build is now this user's alone",
                      st.st_uid == os.geteuid() and st.st_nlink == 1 and not st.st_mode & 0o022,
                      f"{st}")
            if scenario == "watchdog":
                check("the watchdog's lines, and nothing else",
                      [m for m in messages
                       if not m.startswith(("frontend info e2e ", "webkit preferences: "))] ==
                      [NOT_READY, "installing 1.9.9 unattended"], f"{messages}{info}")
        elif scenario == "no_libcrypto":
            check("the watchdog's lines, and nothing else",
                  [m for m in messages if not m.startswith(("frontend info e2e ", "webkit preferences: "))] ==
                  [NOT_READY, "update check failed: desktop_update_check_failed"], f"{messages}{info}")
            check("the reason is on standard error",
                  "library not loaded: " in stderr_text and "libcrypto.so.3" in stderr_text, stderr_text[-3000:])
            check("no mirror was asked", not oss.log and not site.log, info)
            check("the seed stays in the cache", cached == ["installer-seed.bin"], info)
            check("the install tree is unchanged", tree_state(install) == before, info)
            check("nothing is left beside the install tree", beside(install) == ["orvel"], beside(install))
            check("no progress events", not progress, progress)
        else:
            code = {"cancel": "desktop_update_cancelled", "mirrors_down": "desktop_update_download_failed",
                    "tampered": "desktop_update_signature_invalid", "hostile": "desktop_update_install_failed"}[scenario]
            check("the install is refused with its code", f.get("install") == f"rejected:{code}", info)
            check("1.9.8 keeps running", ready == b"1.9.8\n", f"{ready!r}{info}")
            check("the install tree is unchanged", tree_state(install) == before, info)
            check("nothing is left beside the install tree but the person's own",
                  beside(install) == sorted(["orvel", *own]), beside(install))
            for name in own:
                check(f"{name} is as it was", tree_state(f"{home}/opt/{name}") == before, name)
            installing = [e for e in progress if e["stage"] == "installing"]
            if scenario == "hostile":
                check("the install was attempted", len(installing) == 1, progress)
                check("the reason is on standard error",
                      "updater: install failed: a symbolic link leaving the tree: escape" in stderr_text,
                      stderr_text[-3000:])
            else:
                check("no installing event", not installing, progress)
            if scenario == "cancel":
                check("the cancel answered null", f.get("cancel") == "null", info)

    checks.finish(f"e2e update {scenario}")


if __name__ == "__main__":
    main()
