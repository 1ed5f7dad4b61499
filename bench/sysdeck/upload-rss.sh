#!/usr/bin/env bash
# Peak resident memory of sysdeck while a firmware upload of SIZE MiB (default
# 1024) streams to disk: sysdeck on a throw-away root tree with the Mender
# back-end, the upload sent with curl as multipart/form-data.
#   bench/sysdeck/upload-rss.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
size="${2:-1024}"
work="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/tree/etc/ovi" "$work/tree/data"
printf 'ID=debian\nPRETTY_NAME="Debian"\n' >"$work/tree/etc/os-release"
: >"$work/tree/etc/ovi/ovi-version"
truncate -s "${size}M" "$work/bundle.mender"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

SYSDECK_ROOT="$work/tree" "$build/bin/sysdeck" "127.0.0.1:$port" >"$work/sysdeck.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
before=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
start=$(date +%s.%N)
status=$(curl -s -o "$work/answer" -w '%{http_code}' -H 'X-ROLE: ADMIN' \
  -F "file=@$work/bundle.mender" "http://127.0.0.1:$port/api/veltra/firmware/ovi/upload")
end=$(date +%s.%N)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
stored=$(stat -c %s "$work/tree/data/update/update.mender" 2>/dev/null || echo 0)
echo "upload of ${size} MiB: HTTP $status $(cat "$work/answer"), stored $stored bytes"
python3 -c "import sys; s,e=float(sys.argv[1]),float(sys.argv[2]); print(f'took {e-s:.1f} s ({int(sys.argv[3])/(e-s):.0f} MiB/s)')" "$start" "$end" "$size"
echo "sysdeck resident memory: $((before / 1024)) MiB before, peak $((peak / 1024)) MiB"
