#!/usr/bin/env bash
# Idle cost of linkvane: CPU (user + system, /usr/bin/time) over a time span and
# the interval between the measurements it publishes, for one or more builds run
# side by side under the same load. Each build gets its own co-processor
# simulator with four devices (250 ms data rate), its own broker and, with -e N,
# N simulated EtherNet/IP masters of its own.
#
#   bench/gatherer/idle_cpu.sh [-s SECONDS] [-e MASTERS] BIN_DIR [BIN_DIR ...]
#
# BIN_DIR holds linkvane, coprocessor-sim and eip-master-sim (a build's bin/).
# When the first build's bench/ holds bench_sleep_floor, it runs for the same
# span beside them, twice: what a loop that only wakes every 2 ms costs on this
# machine, and one that also makes a socket round trip to a peer per wake-up,
# the floor under the co-processor cycle against the simulator.
# Every linkvane takes the masters' I/O data on UDP port 2222 of all addresses, so
# with -e each build runs in a network namespace of its own (needs root and ip);
# without them only one of several builds side by side would get its datagrams.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"

seconds=60
masters=0
while getopts "s:e:" option; do
  case "$option" in
    s) seconds="$OPTARG" ;;
    e) masters="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-s SECONDS] [-e MASTERS] BIN_DIR [BIN_DIR ...]" >&2; exit 2; }
# Each linkvane runs from a directory of its own: the builds are named by absolute paths.
bins=()
for bin in "$@"; do bins+=("$(cd "$bin" && pwd)"); done
set -- "${bins[@]}"
namespaces=""
if [ "$masters" -gt 0 ] && [ $# -gt 1 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
    namespaces=1
  else
    echo "warning: with -e and without root the builds share UDP port 2222; measure them one at a time" >&2
  fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/lv-idle.XXXXXX")"
pids=()
made=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
# Runs a command in the run's namespace, when there is one.
in_run() {
  local run_number="$1"
  shift
  if [ -n "$namespaces" ]; then exec ip netns exec "lv-idle-$$-$run_number" "$@"; else exec "$@"; fi
}
trap cleanup EXIT
[ -n "${LV_KEEP:-}" ] && trap - EXIT

python3 - "$LV_ROOT/sim/devices/default-devices.json" "$work/devices.json" <<'PY'
import json, sys
devices = json.load(open(sys.argv[1]))
fourth = dict(next(d for d in devices["devices"] if d["port"] == 2), port=4)
devices["devices"].append(fourth)
json.dump(devices, open(sys.argv[2], "w"))
PY

run=0
for bin in "$@"; do
  run=$((run + 1))
  dir="$work/run$run"
  conf="$dir/home/.config/linkvane"
  mkdir -p "$conf/iodds"
  if [ -n "$namespaces" ]; then
    ip netns add "lv-idle-$$-$run"
    made+=("lv-idle-$$-$run")
    ip -n "lv-idle-$$-$run" link set lo up
  fi
  for iodd in "$LV_ROOT"/sim/iodds/*/; do cp -r "$iodd" "$conf/iodds/"; done
  LV_BROKER_PORT="$(lv_free_port)"
  sed "s/^listener 2883 /listener $LV_BROKER_PORT /" "$LV_ROOT/scripts/mosquitto.conf" >"$dir/mosquitto.conf"
  in_run "$run" mosquitto -c "$dir/mosquitto.conf" >/dev/null 2>&1 &
  pids+=($!)
  "$bin/coprocessor-sim" --socket "$dir/cp.sock" --devices "$work/devices.json" >/dev/null 2>&1 &
  pids+=($!)
  for m in $(seq 1 "$masters"); do
    address="127.0.$((60 + run)).$m"
    in_run "$run" "$bin/eip-master-sim" --address "$address" >/dev/null 2>&1 &
    pids+=($!)
    printf '{"typeId":2,"numberOfPorts":4,"ipAddress":"%s","interval":250}' "$address" >"$conf/master$((m + 1)).json"
  done
  printf '{"loglevel":"warn","mqttBrokerUrl":"tcp://127.0.0.1:%s","mqttInterval":250,"productInfo":"/nonexistent","restIp":"127.0.0.1","restPort":%s}' \
    "$LV_BROKER_PORT" "$(lv_free_port)" >"$conf/config.json"
  echo "$LV_BROKER_PORT" >"$dir/broker-port"
done
sleep 1

run=0
for bin in "$@"; do
  run=$((run + 1))
  dir="$work/run$run"
  in_run "$run" mosquitto_sub -p "$(cat "$dir/broker-port")" -t 'veltra/qevo/+/iolink/devices/+/data/#' -v >"$dir/published" 2>/dev/null &
  pids+=($!)
  # The span includes start-up (a few seconds of identification).
  ( cd "$dir" && in_run "$run" env HOME="$dir/home" IOL_COPROCESSOR_SIM="$dir/cp.sock" \
      /usr/bin/time -f "%U %S %e" -o "$dir/time" timeout -s TERM "$seconds" "$bin/linkvane" \
      >"$dir/log" 2>&1 ) &
  pids+=($!)
done
floor="$(cd "$1/.." && pwd)/bench/bench_sleep_floor"
if [ -x "$floor" ]; then
  "$floor" "$seconds" >"$work/floor" 2>&1 &
  pids+=($!)
  "$floor" "$seconds" 2000 --round-trip >"$work/floor-round-trip" 2>&1 &
  pids+=($!)
fi
sleep "$((seconds + 2))"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done

run=0
for bin in "$@"; do
  run=$((run + 1))
  dir="$work/run$run"
  for _ in $(seq 1 100); do [ "$(wc -l <"$dir/time" 2>/dev/null || echo 0)" -ge 2 ] && break; sleep 0.1; done
  python3 - "$bin" "$dir/time" "$dir/published" "$seconds" <<'PY'
import datetime, json, sys
bin_dir, time_file, published, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
fields = open(time_file).read().split()
user, system, elapsed = (float(x) for x in fields[-3:])
stamps = {}
for line in open(published, errors="replace"):
    topic, _, payload = line.partition(" ")
    try:
        text = json.loads(payload)["timestamp"]
    except (ValueError, KeyError):
        continue
    whole, _, fraction = text.rstrip("Z").partition(".")
    t = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc).timestamp()
    stamps.setdefault(topic, []).append(t + float("0." + (fraction or "0")))
print(f"{bin_dir}: cpu {100 * (user + system) / elapsed:.2f} % of one core "
      f"(user {user:.2f} s, system {system:.2f} s over {elapsed:.1f} s)")
for topic in sorted(stamps):
    t = stamps[topic][4:]  # past start-up
    gaps = [(b - a) * 1000 for a, b in zip(t, t[1:])]
    if gaps:
        print(f"  {topic}: {len(t)} messages, interval mean {sum(gaps) / len(gaps):.2f} ms, "
              f"min {min(gaps):.2f}, max {max(gaps):.2f}")
PY
done
for file in "$work/floor" "$work/floor-round-trip"; do
  [ -s "$file" ] && cat "$file"
done
exit 0
