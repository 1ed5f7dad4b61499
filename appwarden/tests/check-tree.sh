#!/usr/bin/env bash
# scripts/appwarden-tree as a newcomer uses it: start it, format the file-backed card with one
# request, read the card's state, press Ctrl-C. It must answer, stop with status 0, remove its
# tree and leave nothing behind in the caller's home.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
script="$here/../../scripts/appwarden-tree"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
home="$(mktemp -d /tmp/appwarden-tree-check.XXXXXX)"
out="$home/out.log"
cleanup() { [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null; rm -rf "$home"; }
trap cleanup EXIT

# A session of its own, so that "Ctrl-C" (SIGINT to the script's process group) reaches the script
# the way a terminal sends it, and nothing else.
HOME="$home" NO_COLOR=1 setsid "$script" --port "$port" >"$out" 2>&1 &
pid=$!
base="http://127.0.0.1:$port/api/appwarden/v1"
for _ in $(seq 600); do
  curl -sf -H 'X-ROLE: EXPERT' "$base/sdcard/" >/dev/null 2>&1 && break
  sleep 0.1
done
tree=$(sed -n 's/^appwarden-tree: root \([^,]*\),.*/\1/p' "$out")
[ -d "$tree" ] || { echo "no tree announced"; cat "$out"; exit 1; }

status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-ROLE: ADMIN' --data '"correct horse battery"' \
  "$base/sdcard/format")
[ "$status" = 204 ] || { echo "format answered $status"; cat "$out"; exit 1; }
card=$(curl -s -H 'X-ROLE: EXPERT' "$base/sdcard/")
case "$card" in '{"mounted":true,'*'"isLuks":true,"deviceExist":true}') ;; *) echo "card: $card"; exit 1 ;; esac
grep -q '^sudo	-n	cryptsetup	luksFormat	/dev/mmcblk1	-$' "$tree/calls.log" || { echo "no fake luksFormat"; exit 1; }

kill -INT -- "-$pid"
code=0
wait "$pid" || code=$?
pid=
[ "$code" = 0 ] || { echo "ended with $code"; cat "$out"; exit 1; }
grep -q 'server exited properly' "$out" || { echo "no orderly stop"; cat "$out"; exit 1; }
[ ! -e "$tree" ] || { echo "tree $tree left behind"; exit 1; }
[ -z "$(ls -A "$home" | grep -v '^out.log$')" ] || { echo "wrote into HOME:"; ls -A "$home"; exit 1; }
echo "appwarden-tree: answered, stopped on Ctrl-C, left nothing behind"
