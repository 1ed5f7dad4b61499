#!/usr/bin/env bash
# Sustained points per second from the broker into the database, three ways in one run:
#   seriesfeed      broker -> seriesfeed -> influx-v2-sim -> InfluxDB 1.x
#   python bridge   broker -> python3-paho-mqtt bridge (Debian's /usr/bin/python3), same mapping and batches -> influx-v2-sim -> InfluxDB
#   ceiling         the same line-protocol batches posted straight to InfluxDB's /write
# Each against its own database on one InfluxDB and one mosquitto of the run's own.
#   bench/seriesfeed/run.sh [MESSAGES [ITEMS]]   (default 40000 messages of 5 items)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
here="$LV_ROOT/bench/seriesfeed"
messages="${1:-40000}"
items="${2:-5}"

build_dir="${LV_BUILD_DIR:-$LV_ROOT/build-bench}"
cmake -S "$LV_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target seriesfeed influx-v2-sim --parallel 4 >/dev/null

work="$(mktemp -d /tmp/sf-bench.XXXXXX)"
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

broker_port="$(lv_free_port)"
sed "s/^listener .*/listener $broker_port 127.0.0.1/" "$LV_ROOT/scripts/mosquitto.conf" >"$work/mosquitto.conf"
# The publisher is faster than any subscriber: the broker must hold what waits instead of dropping it,
# so each contender's own pace is measured.
printf 'max_queued_messages 0\nmax_queued_bytes 0\n' >>"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

lv_start_influx "$work/influx"
pids+=("$LV_INFLUX_PID")
influx_socket="$LV_INFLUX_SOCKET"
"$build_dir/bin/influx-v2-sim" --socket "$work/v2.sock" --upstream-socket "$influx_socket" >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$work/v2.sock" ] && break; sleep 0.05; done

query() { curl -sf --unix-socket "$influx_socket" -XPOST http://localhost/query --data-urlencode "q=$1" >/dev/null; }
for db in bench_seriesfeed bench_python bench_direct; do query "CREATE DATABASE $db"; done

python3 "$here/generate.py" "$messages" "$items" "$work/payloads.txt" "$work/lines.txt"
expected=$((messages * items))
echo "bench: $messages messages of $items items ($expected points) per contender"

wait_for_line() {  # wait_for_line FILE TEXT
  for _ in $(seq 1 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "bench: \"$2\" not seen in $1" >&2
  return 1
}

HOME="$work/home" "$build_dir/bin/seriesfeed" --mqtt-broker "tcp://127.0.0.1:$broker_port" --mqtt-clientid bench-seriesfeed \
  --influx-url http://localhost --influx-socketPath "$work/v2.sock" --influx-dbname bench_seriesfeed \
  --influx-admin admin:bench >"$work/seriesfeed.log" 2>&1 &
feed_pid=$!
pids+=($feed_pid)
wait_for_line "$work/seriesfeed.log" "Subscribed to"
read -r sf_points sf_seconds < <(python3 "$here/measure.py" "$broker_port" "$influx_socket" bench_seriesfeed \
  "$work/payloads.txt" "$expected")
kill -INT "$feed_pid"; wait "$feed_pid" || true

/usr/bin/python3 -u "$here/bridge.py" "$broker_port" "$work/v2.sock" bench_python >"$work/bridge.log" 2>&1 &
bridge_pid=$!
pids+=($bridge_pid)
wait_for_line "$work/bridge.log" "subscribed"
read -r py_points py_seconds < <(python3 "$here/measure.py" "$broker_port" "$influx_socket" bench_python \
  "$work/payloads.txt" "$expected")
kill "$bridge_pid"; wait "$bridge_pid" 2>/dev/null || true

read -r direct_points direct_seconds < <(python3 "$here/ceiling.py" "$influx_socket" bench_direct "$work/lines.txt")

python3 - "$sf_points" "$sf_seconds" "$py_points" "$py_seconds" "$direct_points" "$direct_seconds" "$expected" <<'PY'
import sys
sf, sfs, py, pys, d, ds, expected = (float(x) for x in sys.argv[1:])
rate = lambda points, seconds: points / seconds if seconds > 0 else float("nan")
rows = [("seriesfeed", sf, sfs), ("python bridge", py, pys), ("ceiling (/write)", d, ds)]
print("%-18s %10s %8s %12s" % ("", "points", "seconds", "points/s"))
for name, points, seconds in rows:
    print("%-18s %10d %8.2f %12.0f%s" % (name, points, seconds, rate(points, seconds),
                                        "" if points == expected else "  (of %d)" % expected))
print("seriesfeed / python bridge: %.2f" % (rate(sf, sfs) / rate(py, pys)))
print("seriesfeed / ceiling:       %.2f" % (rate(sf, sfs) / rate(d, ds)))
PY
