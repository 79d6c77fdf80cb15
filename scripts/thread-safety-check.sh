#!/usr/bin/env bash
# Clang's thread-safety analysis over every translation unit of src/ and tools/, without
# building: each file is compiled with `clang++ -fsyntax-only -Wthread-safety` using the command
# line CMake recorded for it, and any thread-safety warning is an error (the other warnings are
# left to the GCC builds). A member written GUARDED_BY(mu_) touched without mu_ held, or a
# REQUIRES(mu_) function called without it, fails the check (see src/core/mutex.hpp).
#   scripts/thread-safety-check.sh [build-dir [path...]]
# build-dir defaults to build (configured here when it has no compile_commands.json); paths
# (e.g. src/state) limit the check to the files under them.
# JOBS sets the parallelism (default: the number of cores). Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=${1:-build}
shift || true
jobs=${JOBS:-$(nproc)}
clangxx=${CLANGXX:-clang++}

if [[ ! -f $dir/compile_commands.json ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

# The recorded command lines lose the launcher (ccache), the compiler, -o/-c, the warning and
# sanitizer options and the GCC-only options; clang++ gets -fsyntax-only and the thread-safety
# group as errors, every other warning off.
python3 - "$root" "$dir/compile_commands.json" "$clangxx" "$jobs" "$@" <<'PY'
import json, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

root, path, clangxx, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
only = tuple(f"{root}/{p.strip('/')}" for p in sys.argv[5:]) or (root + "/src/", root + "/tools/")
gcc_only = ("-fconcepts-diagnostics-depth", "-fno-semantic-interposition", "-fcoroutines",
            "-flto", "-ffat-lto-objects", "-fno-omit-frame-pointer", "-fsanitize")
runs = []
for entry in json.load(open(path)):
    src = entry["file"]
    if not src.startswith(only) or not src.endswith(".cpp"):
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    args = args[2:] if args[0].endswith("ccache") else args[1:]  # launcher and compiler
    keep, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a == "-c" or a == src:
            pass
        elif a.startswith("-W") or a.startswith(gcc_only):
            pass
        else:
            keep.append(a)
    cmd = [clangxx, *keep, "-fsyntax-only", "-Wno-everything", "-Wthread-safety",
           "-Werror=thread-safety", src]
    runs.append((entry["directory"], src, cmd))

print(f"thread-safety: {len(runs)} translation units, {jobs} at a time", flush=True)

def run(job):
    cwd, src, cmd = job
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return src, p.returncode, p.stdout

failed = []
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for src, rc, out in pool.map(run, runs):
        sys.stdout.write(out)
        if rc != 0:
            failed.append(src)
for src in failed:
    print(f"thread-safety: FAILED {src[len(root) + 1:]}", file=sys.stderr)
if not runs:
    print("thread-safety: no translation units found", file=sys.stderr)
sys.exit(1 if failed or not runs else 0)
PY
