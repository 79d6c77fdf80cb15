#!/usr/bin/env bash
# Fills a production folder (default /opt/velmora-bot, the systemd unit's working directory)
# from this checkout: the built binary, the WhatsApp Web sidecar with its locked packages, the
# private Node runtime when install-deps put one under .local/, and .env.example. The sidecar's
# test seams stay behind: wa-bridge/emulator/ (the loopback WhatsApp server and the sidecar
# entry that trusts its certificates) and wa-bridge/test/ are never copied, and a folder that
# still holds them from an older install has them removed. An existing .env and
# whatsapp_session.db are kept.
#   scripts/install-production.sh [DEST] [BUILD_DIR]   (BUILD_DIR default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-/opt/velmora-bot}
build=${2:-build}
[[ $build = /* ]] || build="$root/$build"
binary="$build/velmora-bot"
if [[ ! -x $binary ]]; then
  echo "install-production: $binary not found; build it first (cmake --build $build)" >&2
  exit 1
fi
if [[ ! -d $root/wa-bridge/node_modules ]]; then
  echo "install-production: wa-bridge/node_modules missing; run scripts/install-deps.sh first" >&2
  exit 1
fi

mkdir -p "$dest/build" "$dest/wa-bridge"
install -m 0755 "$binary" "$dest/build/velmora-bot"
install -m 0644 "$root/.env.example" "$dest/.env.example"
for f in bridge.mjs package.json package-lock.json; do install -m 0644 "$root/wa-bridge/$f" "$dest/wa-bridge/$f"; done
rm -rf "$dest/wa-bridge/node_modules" "$dest/wa-bridge/emulator" "$dest/wa-bridge/test"
mkdir -p "$dest/wa-bridge/node_modules"
cp -a "$root/wa-bridge/node_modules/." "$dest/wa-bridge/node_modules/"
if [[ -d $root/.local/node20 ]]; then
  mkdir -p "$dest/.local"
  rm -rf "$dest/.local/node20"
  cp -a "$root/.local/node20" "$dest/.local/node20"
fi
echo "install-production: $dest ready (binary, wa-bridge sidecar and packages; no emulator)"
