#!/usr/bin/env bash
# Device scripts under hostile load, measured from outside: linkvane as built,
# coprocessor-sim and eip-master-sim, a broker of its own, all in a temporary
# HOME. Prints the figures; needs a build (build/bin by default, LV_BIN_DIR).
#
#   bench/scripting/device-scripts.sh [big|loop|many|kills]...   (default: all four)
#
#   big    8 MiB results on port 1 at 250 ms: ports 2 and 3 against their rate over 20 s, linkvane's RSS
#   loop   an endless loop on port 1 at 20 ms: ports 2 and 3 against a run without it; disabled when
#   many   24 devices (4 on-board, 5 simulated masters of 4) with a script each: scripted data, workers' RSS
#   kills  20 kill -9 of coprocessor-sim: no message with values read from the lost co-processor
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"

bin="${LV_BIN_DIR:-$LV_ROOT/build/bin}"
work="$(mktemp -d "${TMPDIR:-/tmp}/device-scripts.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  lv_stop_broker
  rm -rf "$work"
}
trap cleanup EXIT

LV_BROKER_PORT="$(lv_free_port)"
lv_start_broker >/dev/null
rest_port="$(lv_free_port)"

# Four devices: the simulator's three and a second temperature sensor on port 4.
python3 - "$LV_ROOT/sim/devices/default-devices.json" "$work/four-devices.json" <<'PY'
import json, sys
devices = json.load(open(sys.argv[1]))
extra = dict(devices["devices"][0]); extra["port"] = 4
devices["devices"].append(extra)
json.dump(devices, open(sys.argv[2], "w"))
PY

# start_linkvane INTERVAL_MS [DEVICES_FILE]: a fresh HOME, the simulator, linkvane.
start_linkvane() {
  export HOME="$work/home-$RANDOM"
  local config="$HOME/.config/linkvane"
  mkdir -p "$config/iodds"
  cp -r "$LV_ROOT"/sim/iodds/*/ "$config/iodds/"
  cat >"$config/config.json" <<JSON
{"loglevel": "info", "mqttBrokerUrl": "tcp://127.0.0.1:$LV_BROKER_PORT", "mqttInterval": $1,
 "productInfo": "$work/none.json", "restIp": "127.0.0.1", "restPort": $rest_port}
JSON
  socket="$HOME/coprocessor.sock"
  "$bin/coprocessor-sim" --socket "$socket" ${2:+--devices "$2"} >"$HOME/sim.log" 2>&1 &
  sim_pid=$!; pids+=("$sim_pid")
  for _ in $(seq 1 50); do [ -S "$socket" ] && break; sleep 0.1; done
  IOL_COPROCESSOR_SIM="$socket" "$bin/linkvane" >"$HOME/linkvane.log" 2>&1 &
  linkvane_pid=$!; pids+=("$linkvane_pid")
  for _ in $(seq 1 100); do curl -sf -H "X-ROLE: ADMIN" "http://127.0.0.1:$rest_port/internal/qevo/v2/scripting" >/dev/null && break; sleep 0.1; done
}
stop_linkvane() {
  kill "$linkvane_pid" 2>/dev/null || true; wait "$linkvane_pid" 2>/dev/null || true
  kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true
}
post_script() {  # alias script
  curl -s -o /dev/null -w "%{http_code}" -H "X-ROLE: ADMIN" -X POST --data-binary "$2" \
    "http://127.0.0.1:$rest_port/internal/qevo/v2/scripting/$1/content/bench"
}
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# subscribe SECONDS FILE: every data message as "time topic length" for that long.
subscribe() {
  timeout "$1" mosquitto_sub -p "$LV_BROKER_PORT" -t 'veltra/qevo/+/iolink/devices/+/data/#' -F '%U %t %l' >"$2" || true
}
# rate FILE PORT SECONDS: messages per second of master1's port.
rate() { awk -v t="devices/port$2/" -v s="$3" 'index($2, t) {n++} END {printf "%.2f", n / s}' "$1"; }

bench_big() {
  start_linkvane 250
  sleep 5
  subscribe 20 "$work/before.txt"
  local before_rss; before_rss="$(rss_kib "$linkvane_pid")"
  echo "big: POST of the 8 MiB script: $(post_script master1port1 "function transform(i, d) return {big = string.rep('z', 8*1024*1024)} end")"
  local most=0 sample
  subscribe 20 "$work/during.txt" &
  local sub=$!
  for _ in $(seq 1 20); do sleep 1; sample="$(rss_kib "$linkvane_pid")"; [ "$sample" -gt "$most" ] && most="$sample"; done
  wait "$sub"
  for port in 2 3; do
    echo "big: port $port $(rate "$work/before.txt" "$port" 20)/s before, $(rate "$work/during.txt" "$port" 20)/s with the script on port 1 (4/s expected)"
  done
  echo "big: port 1 $(rate "$work/during.txt" 1 20)/s, largest message $(awk 'index($2, "port1/") && $3 > m {m = $3} END {print m + 0}' "$work/during.txt") bytes"
  echo "big: linkvane RSS ${before_rss} KiB before, at most ${most} KiB during (growth $(( (most - before_rss) / 1024 )) MiB)"
  echo "big: $(grep -c 'bytes a result may have' "$HOME/linkvane.log") result errors logged, $(grep -c 'disabled after' "$HOME/linkvane.log") disable warning"
  stop_linkvane
}

bench_loop() {
  start_linkvane 20
  sleep 5
  subscribe 20 "$work/plain.txt"
  local posted; posted="$(date +%s.%N)"
  echo "loop: POST of the endless loop: $(post_script master1port1 'function transform(i, d) while true do end end')"
  for _ in $(seq 1 100); do grep -q 'script for master1port1 disabled' "$HOME/linkvane.log" && break; sleep 0.1; done
  local disabled; disabled="$(date +%s.%N)"
  echo "loop: disabled after $(awk -v a="$posted" -v b="$disabled" 'BEGIN {printf "%.1f", b - a}') s: $(grep 'script for master1port1 disabled' "$HOME/linkvane.log" | head -1 | cut -c 27-)"
  subscribe 20 "$work/looping.txt"
  for port in 2 3; do
    echo "loop: port $port $(rate "$work/plain.txt" "$port" 20)/s without the script, $(rate "$work/looping.txt" "$port" 20)/s after it was posted"
  done
  stop_linkvane
  # After a restart with the script on disk it is disabled again, and the others keep their rate.
}

bench_many() {
  start_linkvane 250 "$work/four-devices.json"
  local config="$HOME/.config/linkvane" masters=() m
  for m in 2 3 4 5 6; do
    "$bin/eip-master-sim" --address "127.0.0.$((10 + m))" --devices "$work/four-devices.json" >"$HOME/eip$m.log" 2>&1 &
    pids+=("$!"); masters+=("$!")
    sleep 0.5
    curl -s -o /dev/null -H "X-ROLE: ADMIN" -X POST "http://127.0.0.1:$rest_port/qevo/v1/eip?masterIp=127.0.0.$((10 + m))" || true
  done
  sleep 15
  echo "many: $(curl -s -H 'X-ROLE: ADMIN' "http://127.0.0.1:$rest_port/qevo/v1/masters" | grep -o '"connected":true' | wc -l) masters connected"
  local aliases=() codes=""
  # The on-board master numbers its ports from 1, an EtherNet/IP master from 0.
  for p in 1 2 3 4; do aliases+=("master1port$p"); done
  for m in 2 3 4 5 6; do for p in 0 1 2 3; do aliases+=("master${m}port$p"); done; done
  for a in "${aliases[@]}"; do
    codes+="$(post_script "$a" "function transform(i, d) return {scriptedBy = i.deviceAlias} end") "
  done
  echo "many: POST answers: $codes"
  sleep 5
  subscribe 10 "$work/many.txt"
  timeout 10 mosquitto_sub -p "$LV_BROKER_PORT" -t 'veltra/qevo/+/iolink/devices/+/data/fromdevice' -F '%t %p' >"$work/many-payloads.txt" || true
  local scripted=0 a
  for a in "${aliases[@]}"; do
    if grep -q "\"scriptedBy\":\"$a\"" "$work/many-payloads.txt"; then scripted=$((scripted + 1)); else
      echo "many: no scripted data from $a; its messages: $(grep -c "/${a#master?}/\|${a%port*}/iolink/devices/port${a#*port}/" "$work/many.txt")"
      grep -m2 "${a%port*}/iolink/devices/port${a#*port}/" "$work/many.txt" || true
    fi
  done
  local workers total=0 pid
  workers="$(pgrep -P "$linkvane_pid" -f linkvane-script-worker || true)"
  for pid in $workers; do total=$((total + $(rss_kib "$pid"))); done
  echo "many: $scripted of ${#aliases[@]} devices publish scripted data; $(echo "$workers" | wc -w) workers hold ${total} KiB resident in all; linkvane $(rss_kib "$linkvane_pid") KiB"
  echo "many: $(grep -c 'no memory left' "$HOME/linkvane.log") lines about memory"
  stop_linkvane
  for m in "${masters[@]}"; do kill "$m" 2>/dev/null || true; wait "$m" 2>/dev/null || true; done
}

bench_kills() {
  start_linkvane 50
  sleep 8
  local socket_dir; socket_dir="$HOME"
  timeout 600 mosquitto_sub -p "$LV_BROKER_PORT" -t 'veltra/qevo/master1/iolink/devices/#' -F '%U %t %p' >"$work/kills.txt" &
  local sub=$!
  local k
  for k in $(seq 1 20); do
    kill -9 "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
    sleep 2
    "$bin/coprocessor-sim" --socket "$socket" >>"$HOME/sim.log" 2>&1 &
    sim_pid=$!; pids+=("$sim_pid")
    sleep 4
  done
  kill "$sub" 2>/dev/null || true; wait "$sub" 2>/dev/null || true
  local disconnects bad
  disconnects="$(grep -c '"DISCONNECTED"' "$work/kills.txt" || true)"
  bad="$(grep '/data/' "$work/kills.txt" | grep -cE '"isValid":false|"Status":255|"Temperature":-0\.1|"Distance":65535|"bytes":\[255,255,255,255,255,255\]' || true)"
  echo "kills: 20 kill -9: $disconnects DISCONNECTED events, $(grep -c '/data/' "$work/kills.txt") data messages, $bad of them invalid or decoded from all ones"
  stop_linkvane
}

for what in "${@:-big loop many kills}"; do
  for one in $what; do "bench_$one"; done
done
