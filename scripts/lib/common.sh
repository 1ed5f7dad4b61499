# Shared by scripts/test and scripts/demo: build and start/stop helper servers.
# shellcheck shell=bash

LV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
LV_BROKER_PORT=2883

lv_build() {  # lv_build <build-dir> [extra cmake args...]
  local dir="$1"; shift
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    # Paths relative to the checkout, so clones and worktrees share cached objects.
    export CCACHE_BASEDIR="$LV_ROOT"
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$LV_ROOT" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}

lv_port_open() {  # lv_port_open <port>
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

lv_free_port() {  # prints a TCP port on 127.0.0.1 that nothing listens on now
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts mosquitto on 127.0.0.1:$LV_BROKER_PORT unless a broker already listens there
# (the demo's broker is the gateway's, 2883). Sets LV_BROKER_PID when it started one.
lv_start_broker() {
  LV_BROKER_PID=""
  if lv_port_open "$LV_BROKER_PORT"; then
    echo "broker: using the one already on 127.0.0.1:$LV_BROKER_PORT"
    return 0
  fi
  local conf
  conf="$(mktemp "${TMPDIR:-/tmp}/lv-mosquitto.XXXXXX.conf")"
  sed "s/^listener 2883 /listener $LV_BROKER_PORT /" "$LV_ROOT/scripts/mosquitto.conf" >"$conf"
  mosquitto -c "$conf" >"${LV_BROKER_LOG:-/dev/null}" 2>&1 &
  LV_BROKER_PID=$!
  for _ in $(seq 1 50); do
    if lv_port_open "$LV_BROKER_PORT"; then
      rm -f "$conf"
      return 0
    fi
    sleep 0.1
  done
  rm -f "$conf"
  echo "broker: mosquitto did not come up on 127.0.0.1:$LV_BROKER_PORT" >&2
  return 1
}

lv_stop_broker() {
  if [ -n "${LV_BROKER_PID:-}" ]; then
    kill "$LV_BROKER_PID" 2>/dev/null || true
    wait "$LV_BROKER_PID" 2>/dev/null || true
    LV_BROKER_PID=""
  fi
}

# Starts InfluxDB 1.x (scripts/influxdb.conf) with its data under <dir> on free loopback
# ports and waits until it answers on its Unix socket. Sets LV_INFLUX_PID, LV_INFLUX_SOCKET
# and LV_INFLUX_PORT (HTTP); the caller stops it.
lv_start_influx() {  # lv_start_influx <dir>
  local dir="$1"
  mkdir -p "$dir"
  LV_INFLUX_PORT="$(lv_free_port)"
  sed -e "s#@DIR@#$dir#g" -e "s/@HTTP@/$LV_INFLUX_PORT/" -e "s/@RPC@/$(lv_free_port)/" \
    "$LV_ROOT/scripts/influxdb.conf" >"$dir/influxdb.conf"
  influxd run -config "$dir/influxdb.conf" >"$dir/influxd.log" 2>&1 &
  LV_INFLUX_PID=$!
  LV_INFLUX_SOCKET="$dir/influxdb.sock"
  for _ in $(seq 1 300); do
    if curl -sf --unix-socket "$LV_INFLUX_SOCKET" http://localhost/ping; then
      return 0
    fi
    sleep 0.1
  done
  echo "influxdb: did not come up (see $dir/influxd.log)" >&2
  return 1
}
