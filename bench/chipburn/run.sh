#!/usr/bin/env bash
# Time of `chipburn -w` (erase, write, read back, compare) of a 64 KiB image on
# coprocessor-sim, beside the raw SPI time of the same bytes at 2 MHz plus the
# fixed pauses around every transfer (200 µs before, 10 µs after), computed from
# the simulator's transfer log; then the time of `chipburn -r` of the whole
# flash, which reads every chunk twice.
#   bench/chipburn/run.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d)"
trap 'kill "$sim" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/bin/coprocessor-sim" --socket "$work/sim.sock" --flash "$work/flash.bin" >/dev/null &
sim=$!
for _ in $(seq 1 100); do [ -S "$work/sim.sock" ] && break; sleep 0.05; done
head -c 65536 /dev/urandom >"$work/image.bin"

start=$(date +%s.%N)
IOL_COPROCESSOR_SIM="$work/sim.sock" "$build/bin/chipburn" -w "$work/image.bin" >/dev/null
end=$(date +%s.%N)
cmp -s "$work/image.bin" "$work/flash.bin" || { echo "flash differs from the image" >&2; exit 1; }

status=$("$build/bin/coprocessor-sim" --socket "$work/sim.sock" --control '{"cmd":"status"}')
readStart=$(date +%s.%N)
IOL_COPROCESSOR_SIM="$work/sim.sock" "$build/bin/chipburn" -r "$work/read.bin" >/dev/null
readEnd=$(date +%s.%N)
cmp -s "$work/read.bin" "$work/flash.bin" || { echo "read-out differs from the flash" >&2; exit 1; }
python3 - "$start" "$end" "$status" "$readStart" "$readEnd" <<'PY'
import json, sys
start, end, status = float(sys.argv[1]), float(sys.argv[2]), json.loads(sys.argv[3])
readTook = float(sys.argv[5]) - float(sys.argv[4])
flash = status["flash"]
transfers, nbytes = flash["transfers"], flash["bytes"]
wire = nbytes * 8 / 2_000_000
pauses = transfers * 210e-6
raw = wire + pauses
took = end - start
print(f"chipburn -w of 64 KiB with verify: {took:.2f} s")
print(f"transfers {transfers}, bytes {nbytes}: wire {wire:.3f} s + pauses {pauses:.3f} s = raw {raw:.3f} s")
print(f"ratio raw/measured: {raw / took:.2f} (measured is {took / raw:.2f}x the raw SPI time)")
print(f"chipburn -r of 64 KiB, every chunk read twice: {readTook:.2f} s")
PY
