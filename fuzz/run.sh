#!/usr/bin/env bash
# Runs every fuzz target of a build (or the ones named) for a bounded time on its committed seed
# corpus.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET [TARGET...]]      (default 20 s, every target)
# FUZZ_TIMEOUT (default 10 s) is how long one input may run before it counts as a hang; raise it
# on a machine that is busy with other work, where a starved process can miss it.
# New inputs go to a temporary folder (the committed corpus is only read); a crash leaves its
# input in fuzz/artifacts/ and makes the run fail. Prints the executions of each target.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
secs=${2:-20}
shift 2 2>/dev/null || shift $#
only=("$@")
timeout=${FUZZ_TIMEOUT:-10}
work=$(mktemp -d /tmp/velmora-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$here/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
total=0
for corpus in "$here"/corpus/*/; do
  name=$(basename "$corpus")
  if ((${#only[@]})) && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
  bin="$build/$name"
  if [[ ! -x $bin ]]; then echo "fuzz: $name not built" >&2; status=1; continue; fi
  mkdir -p "$work/$name"
  log="$work/$name.log"
  if "$bin" -max_total_time="$secs" -timeout="$timeout" -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$here/artifacts/$name-" "$work/$name" "$corpus" >"$log" 2>&1; then
    runs=$(grep -o 'Done [0-9]* runs' "$log" | grep -o '[0-9]*' || echo 0)
    total=$((total + ${runs:-0}))
    echo "fuzz: $name ok, ${runs:-0} executions in ${secs}s"
  else
    echo "fuzz: $name FAILED" >&2
    tail -40 "$log" >&2
    status=1
  fi
done
echo "fuzz: $total executions in all"
exit $status
