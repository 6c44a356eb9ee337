#!/usr/bin/env bash
# Times the engine's patch application, SHA-256 and prehashed signature check
# against bspatch, sha256sum and minisign -V on the same inputs, in one run.
# Usage: run.sh BIN_DIR [PATCH_MIB]   (BIN_DIR holds bench_apply_patch & co.)
set -euo pipefail
bin=$(cd "$1" && pwd)
mib=${2:-100}
work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# A build-like old file (random blocks, repeated blocks, text) and a new one with
# edits spread across it, bytes inserted and removed.
python3 - "$mib" <<'PY'
import os, random, sys
mib = int(sys.argv[1]); size = mib << 20
rng = random.Random(42)
chunks = []; total = 0
while total < size:
    kind = rng.random()
    if kind < 0.6: c = os.urandom(rng.randint(4096, 65536))
    elif kind < 0.8 and chunks: c = chunks[rng.randrange(len(chunks))]
    else: c = (b"symbol_%08d " % rng.randint(0, 10**8)) * rng.randint(100, 2000)
    chunks.append(c); total += len(c)
old = b"".join(chunks)[:size]
new = bytearray(old)
for _ in range(2000):
    at = rng.randrange(len(new) - 64)
    new[at:at + 16] = os.urandom(16)
for _ in range(200):
    at = rng.randrange(len(new)); new[at:at] = os.urandom(rng.randint(1, 4096))
for _ in range(200):
    at = rng.randrange(len(new) - 4096); del new[at:at + rng.randint(1, 4096)]
open("old", "wb").write(old); open("new", "wb").write(bytes(new))
PY
echo "bsdiff on ${mib} MiB ..." >&2
/usr/bin/time -f "%e s, %M KiB" bsdiff old new patch 2> bsdiff.time
size=$(stat -c %s new)
sha=$(sha256sum new | cut -d' ' -f1)
"$bin/bench_apply_patch" old out.orvel patch "$size" "$sha"
bspatch old out.bspatch patch
cmp -s out.orvel new && cmp -s out.bspatch new

# A 300 MiB artifact, its prehashed minisign signature, and the key.
head -c 314572800 /dev/urandom > artifact
minisign -G -W -f -p key.pub -s key.sec > /dev/null 2>&1
minisign -S -s key.sec -m artifact > /dev/null 2>&1
"$bin/bench_verify" key.pub artifact artifact.minisig

hyperfine --warmup 1 --runs 5 --export-json results.json --style none \
  -n "apply_patch" "$bin/bench_apply_patch old out.orvel patch $size $sha" \
  -n "bspatch" "bspatch old out.bspatch patch" \
  -n "digest" "$bin/bench_digest artifact" \
  -n "sha256sum" "sha256sum artifact" \
  -n "verify" "$bin/bench_verify key.pub artifact artifact.minisig" \
  -n "minisign -V" "minisign -V -q -p key.pub -m artifact -x artifact.minisig" > /dev/null

peak() { /usr/bin/time -f "%M" "$@" 2>&1 >/dev/null | tail -1; }
mem_ours=$(peak "$bin/bench_apply_patch" old out.orvel patch "$size" "$sha")
mem_base=$(peak bspatch old out.bspatch patch)

python3 - "$mib" "$(stat -c %s patch)" "$(cat bsdiff.time)" "$mem_ours" "$mem_base" <<'PY'
import json, sys
mib, patch_size, bsdiff_time, mem_ours, mem_base = sys.argv[1:]
r = {x["command"]: x for x in json.load(open("results.json"))["results"]}
def row(name, ours, base):
    a, b = r[ours], r[base]
    print(f"| {name} | {a['mean']:.3f} ± {a['stddev']:.3f} s | {b['mean']:.3f} ± {b['stddev']:.3f} s | {a['mean'] / b['mean']:.2f} |")
print(f"Patch: {mib} MiB build, {int(patch_size) / 1e6:.1f} MB patch (bsdiff took {bsdiff_time})\n")
print("| measure | ours | baseline | ratio ours/baseline |")
print("|---|---|---|---|")
row("patch application vs bspatch", "apply_patch", "bspatch")
row("SHA-256 of 300 MiB vs sha256sum", "digest", "sha256sum")
row("prehashed signature of 300 MiB vs minisign -V", "verify", "minisign -V")
print(f"| peak memory, patch application vs bspatch | {int(mem_ours) / 1024:.0f} MiB | {int(mem_base) / 1024:.0f} MiB | {int(mem_ours) / int(mem_base):.2f} |")
PY
