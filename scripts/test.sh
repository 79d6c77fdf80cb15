#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds the Debug and the
# AddressSanitizer + UndefinedBehaviorSanitizer variants, starts a private MariaDB for the
# tests (stopped on every way out), and runs ctest on both. Exits non-zero on any failure.
#   scripts/test.sh            both variants
#   VARIANTS=debug scripts/test.sh   only the Debug build
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
variants=${VARIANTS:-"debug asan"}
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh ${INSTALL_EXTRA:-}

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

status=0
for variant in $variants; do
  case "$variant" in
    debug) dir=build; flags=(-DCMAKE_BUILD_TYPE=Debug) ;;
    asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON) ;;
    tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON) ;;
    *) echo "unknown variant $variant" >&2; exit 2 ;;
  esac
  echo "=== $variant: configure and build ($dir) ==="
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $variant: tests ==="
  if [[ $variant == asan ]]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  fi
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600; then
    status=1
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
done
exit $status
