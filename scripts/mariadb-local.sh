#!/usr/bin/env bash
# A private MariaDB server for tests and local runs: loopback only, its own data directory,
# a free port. Usage: scripts/mariadb-local.sh start|stop|status [DIR]
#   start  : (re)initialises DIR/data when empty, stops a stale server of DIR, starts a new one,
#            waits until it answers, and prints the port (also written to DIR/port).
#   stop   : stops the server of DIR (quietly does nothing when none runs).
#   status : prints whether the server of DIR runs and how to connect.
# DIR defaults to .local/mariadb under the project.
set -euo pipefail

cmd=${1:-status}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${2:-$root/.local/mariadb}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
sock=$dir/mysqld.sock
pidfile=$dir/mariadbd.pid

find_bin() {
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    for p in /usr/sbin /usr/bin /usr/local/bin; do [[ -x $p/$b ]] && { echo "$p/$b"; return 0; }; done
  done
  echo "mariadb-local: none of $* found; run scripts/install-deps.sh" >&2
  return 1
}

running() {
  [[ -f $pidfile ]] || return 1
  local pid; pid=$(cat "$pidfile" 2>/dev/null || true)
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null
}

free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

do_stop() {
  if running; then
    local pid; pid=$(cat "$pidfile")
    "$(find_bin mariadb-admin mysqladmin)" --no-defaults --socket="$sock" -uroot shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile" "$sock"
}

case "$cmd" in
  start)
    do_stop
    # A temporary folder of this server's own: servers set up side by side (parallel tests)
    # would otherwise clash on the same temporary table files in /tmp.
    mkdir -p "$dir/tmp"
    export TMPDIR="$dir/tmp"
    if [[ ! -d $dir/data/mysql ]]; then
      rm -rf "$dir/data"
      "$(find_bin mariadb-install-db mysql_install_db)" --no-defaults --user="$(id -un)" --datadir="$dir/data" \
        --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
        { cat "$dir/install.log" >&2; exit 1; }
    fi
    # Keep the previous port when it is still free, so a local .env pointing at it stays valid.
    port=""
    if [[ -f $dir/port ]]; then
      prev=$(cat "$dir/port")
      if ! (exec 3<>"/dev/tcp/127.0.0.1/$prev") 2>/dev/null; then port=$prev; fi
    fi
    [[ -n $port ]] || port=$(free_port)
    userflag=()
    [[ $(id -u) -eq 0 ]] && userflag=(--user=root)
    "$(find_bin mariadbd mysqld)" --no-defaults "${userflag[@]}" --datadir="$dir/data" --socket="$sock" \
      --port="$port" --bind-address=127.0.0.1 --pid-file="$pidfile" --log-error="$dir/error.log" \
      --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      --innodb-buffer-pool-size=64M --max-connections=500 --tmpdir="$dir/tmp" >/dev/null 2>&1 &
    admin=$(find_bin mariadb-admin mysqladmin)
    for _ in $(seq 1 300); do
      if "$admin" --no-defaults --protocol=tcp -h127.0.0.1 -P"$port" -uroot ping >/dev/null 2>&1; then
        echo "$port" >"$dir/port"
        echo "mariadb-local: running on 127.0.0.1:$port (user root, no password; data in $dir/data)"
        echo "  connect: mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P$port -uroot"
        exit 0
      fi
      sleep 0.1
    done
    echo "mariadb-local: server did not come up; see $dir/error.log" >&2
    tail -20 "$dir/error.log" >&2 || true
    exit 1
    ;;
  stop)
    do_stop
    echo "mariadb-local: stopped ($dir)"
    ;;
  status)
    if running; then
      echo "mariadb-local: running on 127.0.0.1:$(cat "$dir/port") (pid $(cat "$pidfile"))"
      echo "  connect: mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P$(cat "$dir/port") -uroot"
    else
      echo "mariadb-local: not running ($dir)"
      exit 3
    fi
    ;;
  *)
    echo "usage: $0 start|stop|status [DIR]" >&2
    exit 2
    ;;
esac
