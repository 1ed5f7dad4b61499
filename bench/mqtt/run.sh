#!/usr/bin/env bash
# Builds and runs the MQTT road benchmark against the local broker (started
# here when none runs on 127.0.0.1:2883). Extra arguments go to the program,
# e.g. bench/mqtt/run.sh --rates 1000,5000,20000 --seconds 2
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"

build_dir="${LV_BUILD_DIR:-$LV_ROOT/build-bench}"
cmake -S "$LV_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target bench_mqtt_pipeline

trap lv_stop_broker EXIT
lv_start_broker
"$build_dir/bench/bench_mqtt_pipeline" --broker "tcp://127.0.0.1:$LV_BROKER_PORT" "$@"
