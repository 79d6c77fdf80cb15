#!/usr/bin/env bash
# Takes the README's screenshots, docs/img/simulator.png and docs/img/monitoring.png, from the
# assistant running locally (start it first with scripts/run-local.sh; the simulator backend and
# the monitoring page must be on). The addresses come from .env (WA_SIM_HOST/WA_SIM_PORT,
# DASHBOARD_HOST/DASHBOARD_PORT; defaults 127.0.0.1:8091 and 127.0.0.1:8080). Needs Chromium
# (bash scripts/install-deps.sh browser) and Node.js.
#
#   bash scripts/screenshots.sh [out-dir]      (default docs/img)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=${1:-docs/img}

env_value() {  # env_value KEY DEFAULT: the last KEY=value line of .env, else DEFAULT
  local v=""
  [[ -f .env ]] && v=$(grep -E "^$1=" .env | tail -1 | cut -d= -f2- | tr -d '"'"'" || true)
  echo "${v:-$2}"
}
sim="http://$(env_value WA_SIM_HOST 127.0.0.1):$(env_value WA_SIM_PORT 8091)/"
page="http://$(env_value DASHBOARD_HOST 127.0.0.1):$(env_value DASHBOARD_PORT 8080)/"

chromium_bin=${CHROMIUM:-}
if [[ -z $chromium_bin ]]; then
  for c in chromium chromium-browser google-chrome; do
    if command -v "$c" >/dev/null 2>&1; then chromium_bin=$(command -v "$c"); break; fi
  done
fi
[[ -n $chromium_bin ]] || { echo "screenshots: chromium is not installed (bash scripts/install-deps.sh browser)" >&2; exit 1; }
node_cmd=(node)
if [[ $(node -e 'process.stdout.write(typeof WebSocket)') != function ]]; then
  node_cmd=(node --experimental-websocket)
fi

curl -fsS -o /dev/null "${sim}sim/state" ||
  { echo "screenshots: no simulator at $sim (run scripts/run-local.sh with WA_BACKEND=simulator)" >&2; exit 1; }
curl -fsS -o /dev/null "$page" ||
  { echo "screenshots: no monitoring page at $page (DASHBOARD_ENABLED=true in .env)" >&2; exit 1; }

exec "${node_cmd[@]}" scripts/screenshots.mjs --chromium "$chromium_bin" --sim "$sim" --page "$page" --out "$out"
