#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, checks the lock annotations with clang,
# builds the Debug and the AddressSanitizer + UndefinedBehaviorSanitizer variants, starts a
# private MariaDB for the tests (stopped on every way out), and runs ctest on both; then a short
# bounded run of every fuzz target. The tsan variant builds and runs only the concurrency-heavy
# test binaries. Exits non-zero on any failure, after a closing "=== what failed ===" block
# (the failed tests with the end of their output) for logs that are read from the tail.
# The clang variant comes first and ends the run at once when it fails: it compiles nothing to
# objects, only runs clang's thread-safety analysis over every file of src/ and tools/
# (scripts/thread-safety-check.sh, with the Debug build's recorded command lines), so a member
# GUARDED_BY a mutex touched without it held fails in a few minutes rather than after the builds.
#   scripts/test.sh                  clang, debug, asan and tsan, then the fuzz runs
#   VARIANTS="debug asan" scripts/test.sh   without the clang check and the ThreadSanitizer build
#   VARIANTS=debug scripts/test.sh   only the Debug build
#   VARIANTS=clang scripts/test.sh   only the thread-safety check
# The no-lost-messages run has 1000 guests x 10 messages in the Debug build and 200 x 10 in the
# sanitizer builds (VELMORA_LOAD_GUESTS sets both).
#   FUZZ_SECONDS=0 scripts/test.sh   no fuzz runs (default 15 s per target)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
variants=${VARIANTS:-"clang debug asan tsan"}
VELMORA_LOAD_GUESTS_ALL=${VELMORA_LOAD_GUESTS:-}
fuzz_seconds=${FUZZ_SECONDS:-15}
# The binaries the ThreadSanitizer build runs: those with many threads sharing state.
tsan_tests=(core_test whatsapp_test state_test schedule_test pipeline_test admin_test app_test robustness_test)
jobs=${JOBS:-$(nproc)}

# The monitoring page's browser test needs Chromium (it skips cleanly without it).
bash scripts/install-deps.sh ${INSTALL_EXTRA:-browser}

dbdir=$(mktemp -d /tmp/velmora-testdb.XXXXXX)
cleanup() {
  bash scripts/mariadb-local.sh stop "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$dbdir"
}
trap cleanup EXIT INT TERM
bash scripts/mariadb-local.sh start "$dbdir"
export VELMORA_TEST_DB_PORT
VELMORA_TEST_DB_PORT=$(cat "$dbdir/port")
export VELMORA_REQUIRE_DB=1
export TZ=UTC

# Line tables are all the sanitizers' stack traces need; full debug info would make the
# builds of a 2-core CI machine markedly slower. DEBUG_INFO=full keeps -g.
lean_debug=()
[[ ${DEBUG_INFO:-lines} == full ]] || lean_debug=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)

status=0
# What failed, printed again at the very end: a CI log is often read from its tail only.
failures=$(mktemp /tmp/velmora-test-failures.XXXXXX)
trap 'cleanup; rm -f "$failures"' EXIT
# note_ctest_failures VARIANT LOG: the failed tests of a ctest log, each with the last lines of
# its output.
note_ctest_failures() {
  {
    echo "--- $1: failed tests"
    sed -n '/The following tests FAILED/,$p' "$2"
    awk -v max=40 '
      /Test +#[0-9]+: .*(\*\*\*|Failed|Timeout|Exception)/ { keep = 1; n = 0; print; next }
      /^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#/ || /tests passed, / { keep = 0 }
      keep && n < max { print; n++ }
    ' "$2"
  } >>"$failures"
}
for variant in $variants; do
  if [[ $variant == clang ]]; then
    # The Debug build directory is configured (not built) for its compile_commands.json.
    echo "=== clang: thread-safety analysis (build) ==="
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug "${lean_debug[@]}" >/dev/null
    if ! JOBS=$jobs bash scripts/thread-safety-check.sh build; then
      echo "clang: thread-safety check FAILED" >&2
      exit 1
    fi
    continue
  fi
  case "$variant" in
    debug) dir=build; flags=(-DCMAKE_BUILD_TYPE=Debug "${lean_debug[@]}") ;;
    asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON "${lean_debug[@]}") ;;
    tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON "${lean_debug[@]}") ;;
    *) echo "unknown variant $variant" >&2; exit 2 ;;
  esac
  if [[ -n ${VELMORA_LOAD_GUESTS_ALL:-} ]]; then export VELMORA_LOAD_GUESTS=$VELMORA_LOAD_GUESTS_ALL
  elif [[ $variant == debug ]]; then export VELMORA_LOAD_GUESTS=1000
  else export VELMORA_LOAD_GUESTS=200
  fi
  echo "=== $variant: configure and build ($dir) ==="
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  if [[ $variant == tsan ]]; then
    # Only the binaries that exist in this tree are built and run, each on its own.
    # (The target list is read once: `grep -q` would cut the pipe and, under pipefail, fail it.)
    targets=()
    known=$(cmake --build "$dir" --target help)
    for t in "${tsan_tests[@]}"; do
      if grep -q "^$t:" <<<"$known"; then targets+=("$t"); fi
    done
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
    echo "=== $variant: tests (${targets[*]}) ==="
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
    for t in "${targets[@]}"; do
      tlog=$(mktemp /tmp/velmora-tsan.XXXXXX)
      if ! "$dir/tests/${t%_test}/$t" --gtest_brief=1 2>&1 | tee "$tlog"; then
        echo "tsan: $t FAILED" >&2
        { echo "--- tsan: $t FAILED"; grep -E "^\[  FAILED  \]|WARNING: ThreadSanitizer|SUMMARY:" "$tlog" | head -20; tail -30 "$tlog"; } >>"$failures"
        status=1
      fi
      rm -f "$tlog"
    done
  else
    cmake --build "$dir" -j "$jobs"
    echo "=== $variant: tests ==="
    if [[ $variant == asan ]]; then
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    fi
    clog=$(mktemp /tmp/velmora-ctest.XXXXXX)
    if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$clog"; then
      note_ctest_failures "$variant" "$clog"
      status=1
    fi
    rm -f "$clog"
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
done

# Short bounded fuzz runs: clang with libFuzzer over the same sources, each target on its
# committed corpus.
if ((fuzz_seconds > 0)); then
  echo "=== fuzz: configure and build (build-fuzz) ==="
  cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz -j "$jobs"
  echo "=== fuzz: ${fuzz_seconds}s per target ==="
  if ! bash fuzz/run.sh build-fuzz "$fuzz_seconds"; then
    echo "--- fuzz: a target failed (its output is above)" >>"$failures"
    status=1
  fi
fi
if [[ -s $failures ]]; then
  echo "=== what failed ==="
  cat "$failures"
fi
exit $status
