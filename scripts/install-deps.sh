#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need.
# Idempotent: when everything is present it only checks and returns; `apt-get update`
# runs only when something is missing. Needs root (or sudo) only when installing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libexpected-dev libfmt-dev libmariadb-dev libcpp-httplib-dev libcurl4-openssl-dev
  nlohmann-json3-dev libre2-dev libutf8proc-dev libqrencode-dev libkainjow-mustache-dev
  libsqlite3-dev libssl-dev zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mariadb-server mariadb-client
  curl procps
)
# Extra groups: `install-deps.sh browser` also installs headless Chromium for the page test.
if [[ "${1:-}" == "browser" || "${INSTALL_BROWSER:-0}" == "1" ]]; then
  PACKAGES+=(chromium)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"
