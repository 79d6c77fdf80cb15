#!/usr/bin/env bash
# The production folder install-production.sh fills: the binary and the sidecar with its
# packages are there and the sidecar's code loads; the emulator and the sidecar entry that
# trusts its certificates are not, also when an older install left them behind.
set -euo pipefail
root=$1
build=$2
dest=$(mktemp -d /tmp/velmora-prod.XXXXXX)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$dest/wa-bridge/emulator" "$dest/wa-bridge/test"
touch "$dest/wa-bridge/emulator/trusting-bridge.mjs" "$dest/wa-bridge/test/old.test.mjs"
echo "KEEP=1" > "$dest/.env"
bash "$root/scripts/install-production.sh" "$dest" "$build" >/dev/null

[[ -x $dest/build/velmora-bot ]] || fail "binary missing"
[[ -f $dest/wa-bridge/bridge.mjs ]] || fail "sidecar missing"
[[ -d $dest/wa-bridge/node_modules/@whiskeysockets/baileys ]] || fail "sidecar packages missing"
[[ ! -e $dest/wa-bridge/emulator ]] || fail "emulator copied or left behind"
[[ ! -e $dest/wa-bridge/test ]] || fail "sidecar tests copied or left behind"
grep -rqs "test-keys\|trusting-bridge" "$dest/wa-bridge/bridge.mjs" && fail "the sidecar refers to a test seam"
[[ $(cat "$dest/.env") == KEEP=1 ]] || fail ".env not kept"
# The sidecar's module graph resolves from the folder alone.
node=${VELMORA_NODE:-node}
(cd "$dest/wa-bridge" && "$node" --input-type=module -e "await import('@whiskeysockets/baileys')") || fail "packages do not load"
echo "production folder ok"
