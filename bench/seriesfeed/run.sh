#!/usr/bin/env bash
# Sustained points per second from the broker into the database, three ways in one run:
#   seriesfeed      broker -> seriesfeed -> influx-v2-sim -> InfluxDB 1.x
#   python bridge   broker -> python3-paho-mqtt bridge (Debian's /usr/bin/python3), same mapping and batches -> influx-v2-sim -> InfluxDB
#   direct write    the same line-protocol batches posted one after another to the same influx-v2-sim -> InfluxDB
# Each against its own database on one InfluxDB, one influx-v2-sim and one mosquitto of the run's own;
# each timed the same way (SELECT count(*) every 0.1 s from the start of its load) to the last full
# batch of 128 points and to the last point (the partial batch waits for the 1 s flush interval in all three).
#   bench/seriesfeed/run.sh [MESSAGES [ITEMS]]   (default 40000 messages of 5 items)
# Builds into LV_BENCH_BUILD_DIR (default: a directory under /tmp named after the checkout), outside the checkout.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
here="$LV_ROOT/bench/seriesfeed"
messages="${1:-40000}"
items="${2:-5}"
batch=128

build_dir="${LV_BENCH_BUILD_DIR:-${TMPDIR:-/tmp}/veltra-bench-$(printf '%s' "$LV_ROOT" | md5sum | cut -c1-12)}"
LV_JOBS="${LV_JOBS:-4}" lv_configure "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target seriesfeed influx-v2-sim --parallel "${LV_JOBS:-4}" >/dev/null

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
topic="veltra/qevo/bench/iolink/devices/port1/data/fromdevice"
# measure DATABASE -- LOAD...: "<points> <seconds to the last full batch> <seconds to the last point>"
measure() { python3 "$here/measure.py" "$influx_socket" "$1" "$expected" "$batch" "${@:2}"; }
publish="mosquitto_pub -h 127.0.0.1 -p $broker_port -t $topic -l < $work/payloads.txt"

python3 "$here/generate.py" "$messages" "$items" "$work/payloads.txt" "$work/lines.txt"
expected=$((messages * items))
echo "bench: $messages messages of $items items ($expected points) per contender"

wait_for_line() {  # wait_for_line FILE TEXT
  for _ in $(seq 1 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "bench: \"$2\" not seen in $1" >&2
  return 1
}

env HOME="$work/home" "SERIESFEED_INFLUX.ADMIN=admin:bench" "$build_dir/bin/seriesfeed" \
  --mqtt-broker "tcp://127.0.0.1:$broker_port" --mqtt-clientid bench-seriesfeed \
  --influx-url http://localhost --influx-socketPath "$work/v2.sock" --influx-dbname bench_seriesfeed \
  >"$work/seriesfeed.log" 2>&1 &
feed_pid=$!
pids+=($feed_pid)
wait_for_line "$work/seriesfeed.log" "Subscribed to"
read -r sf_points sf_full sf_last < <(measure bench_seriesfeed -- sh -c "$publish")
kill -INT "$feed_pid"; wait "$feed_pid" || true

/usr/bin/python3 -u "$here/bridge.py" "$broker_port" "$work/v2.sock" bench_python >"$work/bridge.log" 2>&1 &
bridge_pid=$!
pids+=($bridge_pid)
wait_for_line "$work/bridge.log" "subscribed"
read -r py_points py_full py_last < <(measure bench_python -- sh -c "$publish")
kill "$bridge_pid"; wait "$bridge_pid" 2>/dev/null || true

read -r direct_points direct_full direct_last < <(measure bench_direct -- python3 "$here/post.py" "$work/v2.sock" \
  bench_direct "$work/lines.txt")

python3 - "$expected" "$batch" "$sf_points" "$sf_full" "$sf_last" "$py_points" "$py_full" "$py_last" \
  "$direct_points" "$direct_full" "$direct_last" <<'PY'
import sys
expected, batch = int(sys.argv[1]), int(sys.argv[2])
full = expected // batch * batch
values = [float(x) for x in sys.argv[3:]]
rows = [("seriesfeed",) + tuple(values[0:3]), ("python bridge",) + tuple(values[3:6]),
        ("direct write",) + tuple(values[6:9])]
rate = lambda points, seconds: points / seconds if seconds > 0 else float("nan")
print("%-15s %9s | %-26s | %-26s" % ("", "points", "to the last full batch", "to the last point"))
print("%-15s %9s | %8s %17s | %8s %17s" % ("", "", "seconds", "points/s", "seconds", "points/s"))
for name, points, to_full, to_last in rows:
    print("%-15s %9d | %8.2f %17.0f | %8.2f %17.0f%s" % (name, points, to_full, rate(full, to_full), to_last,
                                                       rate(points, to_last),
                                                       "" if points == expected else "  (of %d)" % expected))
sf, py, direct = rows
print("seriesfeed / direct write:  %.2f to the last full batch, %.2f to the last point"
      % (direct[2] / sf[2], direct[3] / sf[3]))
print("seriesfeed / python bridge: %.2f to the last full batch, %.2f to the last point"
      % (py[2] / sf[2], py[3] / sf[3]))
PY
