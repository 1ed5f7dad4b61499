#!/usr/bin/env bash
# Runs the MQTT road benchmark from an existing build directory against a
# mosquitto of its own (same settings as the shared test broker, on a free
# loopback port), so that neither a running demo nor tests on 127.0.0.1:2883
# disturb the figures, and the benchmark's traffic does not reach their
# subscribers. Build the bench first (a Release build gives the figures that
# count), then: bench/mqtt/run.sh BUILD_DIR [program arguments], e.g.
#   bench/mqtt/run.sh build --rates 1000,2200 --seconds 5
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR [--rates r1,r2,...] [--seconds S] [--ports N]" >&2
  exit 2
fi
build_dir="$(cd "$1" && pwd)"
shift
bench="$build_dir/bench/bench_mqtt_pipeline"
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build_dir --target bench_mqtt_pipeline)" >&2; exit 1; }

work_dir="$(mktemp -d /tmp/lv-bench-mqtt.XXXXXX)"
broker_pid=""
cleanup() {
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$work_dir"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
sed "s/^listener .*/listener $port 127.0.0.1/" "$LV_ROOT/scripts/mosquitto.conf" >"$work_dir/mosquitto.conf"
mosquitto -c "$work_dir/mosquitto.conf" >"$work_dir/mosquitto.log" 2>&1 &
broker_pid=$!
for _ in $(seq 1 50); do
  lv_port_open "$port" && break
  sleep 0.1
done
lv_port_open "$port" || { echo "bench: mosquitto did not come up on port $port" >&2; exit 1; }

"$bench" --broker "tcp://127.0.0.1:$port" "$@"
