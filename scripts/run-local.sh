#!/usr/bin/env bash
# Runs the assistant on this machine with everything local: installs what is missing, builds,
# starts a private MariaDB under .local/ (schema and sample data loaded on first start), writes
# a local .env when there is none, starts the panel stand-in (tools/panel-standin) unless .env
# names a real panel, picks free ports for its pages when the usual ones are taken, and runs
# velmora-bot in the foreground. Ctrl+C stops everything it started: the assistant, the
# stand-in and the private MariaDB (its data stays under .local/).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build --target velmora-bot velmora-panel-standin

dbdir=$root/.local/mariadb
bash scripts/mariadb-local.sh start "$dbdir"
# The private server goes when the script ends, however it ends (Ctrl+C included: velmora-bot
# shuts down on it, then this shell carries on to its exit).
stop_db() {
  bash scripts/mariadb-local.sh stop "$dbdir" >/dev/null 2>&1 || true
  echo "run-local: private MariaDB stopped (its data stays in ${dbdir#"$root"/}/data)"
}
trap stop_db EXIT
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
# The panel: without LARAVEL_API_BASE_URL, run-local.sh starts the local panel stand-in and
# points the assistant (and its webhooks) at it. Set it to use a real panel instead.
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

# The value of a .env entry (the last one wins, as when velmora-bot reads the file).
env_value() { grep -E "^$1=" .env | tail -1 | cut -d= -f2- || true; }

# The panel. Old local .env files carry LARAVEL_API_BASE_URL=http://127.0.0.1:8000, the address
# this script used to write although nothing served it; when nothing answers there either, that
# line is dropped so the stand-in takes its place (a .env entry would win over the environment).
old_panel=http://127.0.0.1:8000
panel=$(env_value LARAVEL_API_BASE_URL)
if [[ $panel == "$old_panel" ]] && ! (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then
  echo "run-local: .env: dropping LARAVEL_API_BASE_URL=$old_panel (nothing answers there); the panel stand-in serves instead"
  sed -i "\|^LARAVEL_API_BASE_URL=$old_panel\$|d" .env
fi
if ! grep -qE '^LARAVEL_API_BASE_URL=' .env; then
  # Started before this shell becomes velmora-bot (exec below): --exit-with makes it end when
  # velmora-bot ends. Background jobs of a script ignore Ctrl+C, so it outlives the assistant's
  # own shutdown and still prints the webhooks sent on the way out.
  portfile=$root/.local/panel-standin.port
  rm -f "$portfile"
  build/tools/panel-standin/velmora-panel-standin --content db/panel --port-file "$portfile" --exit-with $$ &
  standin=$!
  for _ in $(seq 100); do
    [[ -s $portfile ]] && break
    kill -0 "$standin" 2>/dev/null || { echo "run-local: the panel stand-in did not start" >&2; exit 1; }
    sleep 0.1
  done
  [[ -s $portfile ]] || { echo "run-local: the panel stand-in did not report its port" >&2; kill "$standin"; exit 1; }
  export LARAVEL_API_BASE_URL=http://127.0.0.1:$(cat "$portfile")
  [[ -n $(env_value PANEL_WEBHOOK_BASE_URL) ]] || export PANEL_WEBHOOK_BASE_URL=$LARAVEL_API_BASE_URL
  echo "run-local: panel stand-in at $LARAVEL_API_BASE_URL (AI configuration of the sample hotel; webhooks are printed)"
fi

# The pages' ports: the .env entry when there is one, else the usual port, else (the usual one
# is taken by another program, as 8080 often is) any free port, exported for velmora-bot.
port_free() {
  if command -v python3 >/dev/null 2>&1; then
    python3 - "$1" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
PY
  else
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}
any_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}
# pick_port KEY USUAL: prints the port velmora-bot is to use for KEY (the caller exports it).
pick_port() {
  local key=$1 usual=$2 chosen
  chosen=$(env_value "$key")
  if [[ -n $chosen ]]; then
    if ! port_free "$chosen"; then
      echo "run-local: port $chosen ($key in .env) is taken by another program; free it or change $key in .env" >&2
      return 1
    fi
  elif port_free "$usual"; then
    chosen=$usual
  else
    chosen=$(any_free_port)
    echo "run-local: port $usual ($key) is taken by another program; using $chosen instead" >&2
  fi
  echo "$chosen"
}

echo "run-local: starting velmora-bot (Ctrl+C stops it, the panel stand-in and the private MariaDB)"
if [[ $(env_value WA_BACKEND) == simulator ]]; then
  sim_port=$(pick_port WA_SIM_PORT 8091)
  export WA_SIM_PORT=$sim_port
  echo "run-local: chat as a guest (or as the hotel's phone) at http://127.0.0.1:$sim_port/"
fi
if [[ $(env_value ADMIN_API_ENABLED) == true ]]; then
  admin_port=$(pick_port ADMIN_API_PORT 8090)
  export ADMIN_API_PORT=$admin_port
  # The monitoring page reads the admin API at ADMIN_API_BASE_URL: it follows the chosen port
  # unless .env names another address.
  [[ -n $(env_value ADMIN_API_BASE_URL) ]] || export ADMIN_API_BASE_URL=http://127.0.0.1:$admin_port
  echo "run-local: admin API, e.g. curl -H \"X-API-Key: \$(grep ^ADMIN_API_KEY= .env | cut -d= -f2)\" http://127.0.0.1:$admin_port/api/v1/summary"
fi
if [[ $(env_value DASHBOARD_ENABLED) == true ]]; then
  dashboard_port=$(pick_port DASHBOARD_PORT 8080)
  export DASHBOARD_PORT=$dashboard_port
  echo "run-local: monitoring page at http://127.0.0.1:$dashboard_port/"
fi
# velmora-bot runs as a child, not in place of this shell, so the private MariaDB can be stopped
# after it. Ctrl+C reaches both; the shell's own trap (a no-op, which unlike an ignored signal
# is not passed on to the child) lets it wait for the assistant's shutdown, then exit.
trap ':' INT
status=0
build/velmora-bot || status=$?
exit "$status"
