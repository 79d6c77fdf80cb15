#!/usr/bin/env bash
# Runs the assistant on this machine with everything local: installs what is missing, builds,
# starts a private MariaDB under .local/ (schema and sample data loaded on first start), writes
# a local .env when there is none, and runs velmora-bot in the foreground (Ctrl+C stops it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build --target velmora-bot

dbdir=$root/.local/mariadb
bash scripts/mariadb-local.sh start "$dbdir"
port=$(cat "$dbdir/port")
client=(mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$port" -uroot)
if ! "${client[@]}" -e "USE hotel_management_panel" 2>/dev/null; then
  echo "run-local: creating hotel_management_panel with the schema and sample data"
  "${client[@]}" -e "CREATE DATABASE hotel_management_panel CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
  "${client[@]}" hotel_management_panel <db/panel_schema.sql
  [[ -f db/sample_hotel.sql ]] && "${client[@]}" hotel_management_panel <db/sample_hotel.sql
fi

if [[ ! -f .env ]]; then
  echo "run-local: writing a local .env (edit it to use a real gateway key)"
  cat >.env <<ENV
# Local settings written by scripts/run-local.sh; see .env.example for every key.
GEMINI_API_KEY=local-placeholder-key
LITE_LLM_BASE_URL=http://127.0.0.1:4000/v1
LARAVEL_API_BASE_URL=http://127.0.0.1:8000
DB_HOST=127.0.0.1
DB_PORT=$port
DB_USERNAME=root
DB_PASSWORD=
DB_DATABASE=hotel_management_panel
WA_BACKEND=simulator
ADMIN_API_ENABLED=true
ADMIN_API_KEY=$(openssl rand -hex 24)
DASHBOARD_ENABLED=true
ENV
  chmod 600 .env
elif grep -q '^DB_PORT=' .env && ! grep -q "^DB_PORT=$port\$" .env; then
  echo "run-local: note: .env has a DB_PORT other than the local server's $port"
fi

sim_port=$(grep -E '^WA_SIM_PORT=' .env | tail -1 | cut -d= -f2 || true)
echo "run-local: starting velmora-bot (Ctrl+C to stop)"
if grep -q '^WA_BACKEND=simulator' .env; then
  echo "run-local: chat as a guest (or as the hotel's phone) at http://127.0.0.1:${sim_port:-8091}/"
fi
if grep -q '^DASHBOARD_ENABLED=true' .env; then
  echo "run-local: monitoring page at http://127.0.0.1:$(grep -E '^DASHBOARD_PORT=' .env | tail -1 | cut -d= -f2 || true)/" |
    sed 's|:/$|:8080/|'
fi
if grep -q '^ADMIN_API_ENABLED=true' .env; then
  echo "run-local: admin API, e.g. curl -H \"X-API-Key: \$(grep ^ADMIN_API_KEY= .env | cut -d= -f2)\" http://127.0.0.1:8090/api/v1/summary"
fi
exec build/velmora-bot
