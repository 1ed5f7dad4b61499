# Shared by scripts/test and scripts/demo: build and start/stop helper servers.
# shellcheck shell=bash

LV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
LV_BROKER_PORT=2883
# Set for every build, also one that skips configuring: paths relative to the checkout, so clones
# and worktrees share cached objects; with debug information ccache would also hash the
# build directory's own path unless told not to (a debugger then looks for sources relative
# to the build that filled the cache).
export CCACHE_BASEDIR="$LV_ROOT" CCACHE_NOHASHDIR=1

# What scripts/demo builds: the first set before the messages start, the second while they flow.
# The README's commands for the demo use only these (scripts/check-demo runs them on exactly these).
LV_DEMO_FIRST_TARGETS="linkvane coprocessor-sim"
LV_DEMO_SECOND_TARGETS="seriesfeed influx-v2-sim eip-master-sim"

lv_jobs() {  # compile jobs: LV_JOBS, else one per core
  echo "${LV_JOBS:-$(nproc)}"
}

lv_build() {  # lv_build <build-dir> [extra cmake args...]: configures, then builds everything
  lv_configure "$@"
  cmake --build "$1" --parallel "$(lv_jobs)"
}

lv_configure() {  # lv_configure <build-dir> [extra cmake args...]
  local dir="$1"; shift
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$LV_ROOT" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

lv_port_open() {  # lv_port_open <port>
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Prints who listens on TCP <port> (any address): the program and its PID where this user
# may see them, else the address. Fails when nothing listens there.
lv_port_holder() {  # lv_port_holder <port>
  local line
  line="$(ss -Hltnp "sport = :$1" 2>/dev/null | head -n 1)"
  if [ -z "$line" ]; then
    lv_port_open "$1" || return 1
    echo "a program listening on 127.0.0.1:$1"
    return 0
  fi
  local address users
  address="$(awk '{print $4}' <<<"$line")"
  users="$(grep -o 'users:((.*))' <<<"$line" | sed -E 's/users:\(\("([^"]*)",pid=([0-9]+).*/\1 (PID \2)/' || true)"
  echo "${users:-a program of another user} listening on $address"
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
  # A session of its own: Ctrl-C in the terminal must not end it before those that use it.
  setsid mosquitto -c "$conf" </dev/null >"${LV_BROKER_LOG:-/dev/null}" 2>&1 &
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
  lv_launch_influx "$1" && lv_wait_influx
}

# The two halves of lv_start_influx, for a caller that must know the PID before the wait (a
# stop during the wait must find it).
lv_launch_influx() {  # lv_launch_influx <dir>
  local dir="$1"
  mkdir -p "$dir"
  LV_INFLUX_PORT="$(lv_free_port)"
  sed -e "s#@DIR@#$dir#g" -e "s/@HTTP@/$LV_INFLUX_PORT/" -e "s/@RPC@/$(lv_free_port)/" \
    "$LV_ROOT/scripts/influxdb.conf" >"$dir/influxdb.conf"
  # A session of its own, like the broker's: Ctrl-C must reach only the script that started it.
  setsid influxd run -config "$dir/influxdb.conf" </dev/null >"$dir/influxd.log" 2>&1 &
  LV_INFLUX_PID=$!
  LV_INFLUX_SOCKET="$dir/influxdb.sock"
}

lv_wait_influx() {  # waits until the InfluxDB of lv_launch_influx answers
  local dir
  dir="$(dirname "$LV_INFLUX_SOCKET")"
  for _ in $(seq 1 300); do
    if curl -sf --unix-socket "$LV_INFLUX_SOCKET" http://localhost/ping; then
      return 0
    fi
    sleep 0.1
  done
  echo "influxdb: did not come up (see $dir/influxd.log)" >&2
  return 1
}
