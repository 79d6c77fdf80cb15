#!/usr/bin/env bash
# The monitoring page in headless Chromium. Two ways to run it:
#
#   monitoring_page_test.sh <fixture-binary> <artefact-dir>
#       starts the fixture program (page servers in front of a fake admin API with known
#       figures) and checks every state of the page: ok, quiet, unauthorized, unreachable,
#       hostile values and waiting for a QR scan (the drawn QR code is read back with zbarimg).
#
#   VELMORA_PAGE_URL=http://127.0.0.1:8080/ VELMORA_PAGE_EXPECT=state.json \
#   [VELMORA_PAGE_URL_401=http://127.0.0.1:8081/] monitoring_page_test.sh - <artefact-dir>
#       checks a page served by the running assistant: VELMORA_PAGE_EXPECT describes the known
#       state (same form as expect/ok.json); VELMORA_PAGE_URL_401 is a second page whose key the
#       admin API refuses.
#
# Exit 0 when all checks pass, 1 on a failure, 77 (skipped) when Chromium, zbarimg or a Node.js
# with WebSocket support is not installed. DOM dumps, the extracted values and a screenshot per state
# are kept in <artefact-dir>.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
fixture=${1:?usage: monitoring_page_test.sh <fixture-binary|-> <artefact-dir>}
out=${2:?usage: monitoring_page_test.sh <fixture-binary|-> <artefact-dir>}

chromium_bin=${CHROMIUM:-}
if [[ -z $chromium_bin ]]; then
  for c in chromium chromium-browser google-chrome; do
    if command -v "$c" >/dev/null 2>&1; then chromium_bin=$(command -v "$c"); break; fi
  done
fi
if [[ -z $chromium_bin ]]; then
  echo "SKIP: chromium is not installed (bash scripts/install-deps.sh browser)"
  exit 77
fi
zbarimg_bin=${ZBARIMG:-$(command -v zbarimg || true)}
if [[ -z $zbarimg_bin ]]; then
  echo "SKIP: zbarimg is not installed (bash scripts/install-deps.sh browser)"
  exit 77
fi
if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is not installed"
  exit 77
fi
# Node 22 has WebSocket built in; Node 20 behind a flag.
node_cmd=(node)
if [[ $(node -e 'process.stdout.write(typeof WebSocket)') != function ]]; then
  if [[ $(node --experimental-websocket -e 'process.stdout.write(typeof WebSocket)' 2>/dev/null) == function ]]; then
    node_cmd=(node --experimental-websocket)
  else
    echo "SKIP: this node has no WebSocket client"
    exit 77
  fi
fi

rm -rf "$out"
mkdir -p "$out"
status=0

drive() {  # drive <name> <url> <expectation-file>
  echo "--- $1: $2"
  if ! "${node_cmd[@]}" "$here/monitoring_page_driver.mjs" --chromium "$chromium_bin" --url "$2" \
       --expect "$3" --out "$out" --name "$1" --zbarimg "$zbarimg_bin"; then
    status=1
  fi
}

if [[ $fixture == - ]]; then
  : "${VELMORA_PAGE_URL:?set VELMORA_PAGE_URL to the running page}"
  drive process "$VELMORA_PAGE_URL" "${VELMORA_PAGE_EXPECT:-$here/expect/ok.json}"
  if [[ -n ${VELMORA_PAGE_URL_401:-} ]]; then
    drive process-unauthorized "$VELMORA_PAGE_URL_401" "$here/expect/unauthorized.json"
  fi
  echo "artefacts: $out"
  exit $status
fi

log="$out/fixture.log"
"$fixture" >"$log" 2>&1 &
fixture_pid=$!
stop_fixture() {
  kill -TERM "$fixture_pid" 2>/dev/null && wait "$fixture_pid" 2>/dev/null
}
trap stop_fixture EXIT

# The fixture prints READY once every page listens (it binds before printing).
for _ in $(seq 1 300); do
  grep -q '^READY$' "$log" && break
  if ! kill -0 "$fixture_pid" 2>/dev/null; then echo "fixture ended early:"; cat "$log"; exit 1; fi
  sleep 0.1
done
grep -q '^READY$' "$log" || { echo "fixture did not get ready:"; cat "$log"; exit 1; }

url_of() { awk -v s="$1" '$1 == "PAGE" && $2 == s { print $3 }' "$log"; }
for state in ok quiet unauthorized unreachable hostile waiting; do
  drive "$state" "$(url_of "$state")" "$here/expect/$state.json"
done

# The fixture must stop cleanly too (stop lines printed, no sanitizer report in instrumented builds).
trap - EXIT
kill -TERM "$fixture_pid"
wait "$fixture_pid"
fixture_status=$?
if [[ $fixture_status -ne 0 ]]; then
  echo "FAIL: the fixture exited with status $fixture_status:"
  tail -n 40 "$log"
  status=1
fi

echo "artefacts: $out"
exit $status
