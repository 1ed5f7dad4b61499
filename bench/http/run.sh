#!/usr/bin/env bash
# The REST API's HTTP layer side by side with the layer as it was at an older
# commit (default 2cafbae, the engine before its budget of body bytes), both
# built here in the same way, in the same run, and with nginx serving the
# same answer as a static file as the ceiling, with one worker (one event
# loop, as ours) and with a worker per core:
#  1. a small JSON GET over 1, 8, 64, 256 and 1,024 keep-alive connections
#     with wrk (requests per second and 99th percentile latency), several
#     rounds with old, new and both nginx alternating, the load average
#     printed with each round;
#  2. linkvane with 2,000 slow clients (one byte of a head every 10 s): the
#     latency of an ordinary request, the resident memory, and master-file saves;
#  3. linkvane with 4,300 slow bodies (a whole head, then one body byte every
#     3 s): the same, and the threads linkvane holds meanwhile.
# The old layer is checked out in a worktree outside the checkout; it and both
# builds stay in LV_HTTP_BENCH_DIR (default /tmp/lv-bench-http) so that a
# second run only rebuilds what changed. LV_HTTP_CLEAN=1 removes them after.
#   bench/http/run.sh      LV_HTTP_OLD_REF, LV_HTTP_ROUNDS (3), LV_HTTP_SECONDS (5), LV_HTTP_SLOW (2000),
#                          LV_HTTP_SLOW_BODIES (4300), LV_HTTP_CONNECTIONS ("1 8 64 256 1024"),
#                          LV_HTTP_PARTS ("wrk slow slowbody": which of the three to run)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"

old_ref="${LV_HTTP_OLD_REF:-2cafbae}"
rounds="${LV_HTTP_ROUNDS:-3}"
seconds="${LV_HTTP_SECONDS:-5}"
slow_count="${LV_HTTP_SLOW:-2000}"
slow_bodies="${LV_HTTP_SLOW_BODIES:-4300}"
work="${LV_HTTP_BENCH_DIR:-/tmp/lv-bench-http}"
mkdir -p "$work"
run_dir="$(mktemp -d "$work/run.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  lv_stop_broker 2>/dev/null || true
  rm -rf "$run_dir"
  if [ "${LV_HTTP_CLEAN:-0}" = 1 ]; then
    git -C "$LV_ROOT" worktree remove --force "$work/old" 2>/dev/null || true
    rm -rf "$work"
  fi
}
trap cleanup EXIT

build() {  # source-dir build-dir
  CCACHE_BASEDIR="$1" cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLV_BUILD_TESTS=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  CCACHE_BASEDIR="$1" cmake --build "$2" -j4 --target linkvane coprocessor-sim http_bench >/dev/null
}
if [ ! -d "$work/old" ]; then
  git -C "$LV_ROOT" worktree add --detach "$work/old" "$old_ref" >/dev/null 2>&1
fi
git -C "$work/old" checkout -q --detach "$old_ref"
echo "building the old layer ($old_ref) and this checkout ..."
build "$work/old" "$work/old-build"
build "$LV_ROOT" "$work/new-build"

# ---- 1. throughput and p99 with wrk -----------------------------------------
serve() {  # build-dir; starts the ApiServer of http_bench, sets server_pid and port
  local log="$run_dir/serve.log"
  "$1/bench/http_bench" 1 3600 >"$log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 200); do
    grep -q "serving on port" "$log" && break
    sleep 0.1
  done
  port="$(sed -n 's/^serving on port \([0-9]*\).*/\1/p' "$log")"
}
serve_nginx() {  # workers ("1", "auto"); the capabilities answer as a static file; sets server_pid and port
  local root="$run_dir/nginx"
  mkdir -p "$root/static/qevo/v1/gateway"
  serve "$work/new-build"
  curl -s -H 'X-ROLE: ADMIN' "http://127.0.0.1:$port/qevo/v1/gateway/capabilities" \
    >"$root/static/qevo/v1/gateway/capabilities"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  port="$(lv_free_port)"
  chmod -R a+rX "$run_dir"
  cat >"$root/nginx.conf" <<EOF
worker_processes $1;
daemon off;
pid $root/nginx.pid;
error_log $root/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $root/tmp-body;
  proxy_temp_path $root/tmp-proxy;
  fastcgi_temp_path $root/tmp-fastcgi;
  uwsgi_temp_path $root/tmp-uwsgi;
  scgi_temp_path $root/tmp-scgi;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    location / { root $root/static; default_type application/json; }
  }
}
EOF
  nginx -p "$root" -e "$root/error.log" -c "$root/nginx.conf" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 50); do lv_port_open "$port" && break; sleep 0.1; done
}
to_ms() {  # wrk latency such as 812.00us, 1.20ms, 1.01s
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) n *= 1000; printf "%.2f", n }'
}
parts=" ${LV_HTTP_PARTS:-wrk slow slowbody} "
[[ "$parts" == *" wrk "* ]] && printf '%-6s %-10s %6s %12s %9s   %s\n' round layer conns "req/s" "p99 ms" "load average"
ulimit -n 8192
[[ "$parts" == *" wrk "* ]] && for round in $(seq 1 "$rounds"); do
  for layer in old new nginx-1 nginx-auto; do
    if [[ "$layer" == nginx-* ]]; then
      command -v nginx >/dev/null || continue
      serve_nginx "${layer#nginx-}"
    else
      serve "$work/$layer-build"
    fi
    for connections in ${LV_HTTP_CONNECTIONS:-1 8 64 256 1024}; do
      threads=$((connections < 4 ? connections : 4))
      out="$(wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency -H 'X-ROLE: ADMIN' \
        "http://127.0.0.1:$port/qevo/v1/gateway/capabilities")"
      rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
      p99="$(awk '$1 == "99%" { print $2 }' <<<"$out")"
      errors="$(awk '/Non-2xx|Socket errors/ { printf "%s ", $0 }' <<<"$out")"
      printf '%-6s %-10s %6s %12s %9s   %s %s\n' "$round" "$layer" "$connections" "$rps" "$(to_ms "$p99")" \
        "$(cut -d' ' -f1-3 /proc/loadavg)" "$errors"
    done
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null || true
  done
done

# ---- 2. linkvane under slow clients ------------------------------------------
LV_BROKER_PORT="$(lv_free_port)"
export LV_BROKER_PORT
LV_BROKER_LOG="$run_dir/mosquitto.log" lv_start_broker >/dev/null
ulimit -n 8192
for part in slow slowbody; do
  [[ "$parts" == *" $part "* ]] || continue
  for layer in old new; do
    home="$run_dir/home-$layer-$part"
    mkdir -p "$home/.config/linkvane/iodds"
    cp -r "$LV_ROOT"/sim/iodds/*/ "$home/.config/linkvane/iodds/"
    rest_port="$(lv_free_port)"
    printf '{"loglevel": "info", "mqttBrokerUrl": "tcp://127.0.0.1:%s", "restIp": "127.0.0.1", "restPort": %s}\n' \
      "$LV_BROKER_PORT" "$rest_port" >"$home/.config/linkvane/config.json"
    "$work/$layer-build/bin/coprocessor-sim" --socket "$home/coprocessor.sock" >"$home/sim.log" 2>&1 &
    sim_pid=$!
    pids+=("$sim_pid")
    for _ in $(seq 1 50); do [ -S "$home/coprocessor.sock" ] && break; sleep 0.1; done
    HOME="$home" IOL_COPROCESSOR_SIM="$home/coprocessor.sock" LINKVANE_EVENT_LOGGER= \
      "$work/$layer-build/bin/linkvane" >"$home/linkvane.log" 2>&1 &
    linkvane_pid=$!
    pids+=("$linkvane_pid")
    for _ in $(seq 1 100); do lv_port_open "$rest_port" && break; sleep 0.1; done
    sleep 2
    if [ "$part" = slow ]; then
      result="$(python3 "$LV_ROOT/bench/http/slow_clients.py" "$rest_port" "$linkvane_pid" --count "$slow_count")"
    else
      result="$(python3 "$LV_ROOT/bench/http/slow_clients.py" "$rest_port" "$linkvane_pid" --count "$slow_bodies" \
        --interval 3 --body)"
    fi
    echo "$layer $part: $result"
    if kill -0 "$linkvane_pid" 2>/dev/null; then
      echo "$layer $part: linkvane still running"
    else
      echo "$layer $part: linkvane has ended"
    fi
    kill "$linkvane_pid" "$sim_pid" 2>/dev/null || true
    wait "$linkvane_pid" "$sim_pid" 2>/dev/null || true
  done
done
true
