#!/bin/bash
# podman's Docker-compatible API service on a Unix socket, in a network
# namespace and a mount namespace of its own (a private /tmp, so the
# container's bind source under /tmp never lands on this machine), with its
# storage under <dir>. A <dir> below /tmp (a checkout there) is bound back into
# the private /tmp, so the service still sees it.
#   podman-service.sh start <dir> <netns>      prints the service's PID
#   podman-service.sh stop <dir> <netns> <pid> removes every container, stops it, cleans up
set -eu
cmd=$1; W=$2; NSN=$3; S=$W/podman.sock
case "$cmd" in
start)
    mkdir -p $W/root $W/run $W/tmp
    cat > $W/containers.conf <<EOC
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$W/events.log"
runtime = "runc"
tmp_dir = "$W/tmp"
[containers]
default_ulimits = ["nofile=10000:10000", "nproc=10000:10000"]
EOC
    printf '[storage]\ndriver = "overlay"\ngraphroot = "%s/root"\nrunroot = "%s/run"\n' $W $W > $W/storage.conf
    export CONTAINERS_CONF=$W/containers.conf CONTAINERS_STORAGE_CONF=$W/storage.conf
    ip netns add $NSN
    ip netns exec $NSN ip link set lo up
    nsenter --net=/run/netns/$NSN unshare --mount --propagation private \
        sh -c 'exec 3<"$1"; mount -t tmpfs appwarden-tmp /tmp && mkdir -p "$1" &&
               mount --no-canonicalize --bind /proc/self/fd/3 "$1" && exec 3<&- &&
               exec podman system service --time=0 "unix://$0"' "$S" "$W" \
        > $W/service.log 2>&1 < /dev/null &
    PID=$!
    for i in $(seq 300); do curl -sf --unix-socket $S http://d/_ping >/dev/null && break; sleep 0.1; done
    if ! curl -sf --unix-socket $S http://d/_ping >/dev/null; then
        cat $W/service.log >&2
        kill -TERM $PID 2>/dev/null || true
        ip netns del $NSN || true
        exit 1
    fi
    echo $PID
    ;;
stop)
    PID=$4
    for id in $(curl -sf --unix-socket $S "http://d/v1.45/containers/json?all=1" | sed -n 's/"Id":"\([0-9a-f]*\)"/\n\1\n/gp' | grep -E '^[0-9a-f]{64}$'); do
        curl -sf --unix-socket $S -X DELETE "http://d/v1.45/containers/$id?force=1" > /dev/null || true
    done
    kill -TERM $PID 2>/dev/null || true
    for i in $(seq 100); do kill -0 $PID 2>/dev/null || break; sleep 0.1; done
    kill -KILL $PID 2>/dev/null || true
    ip netns del $NSN 2>/dev/null || true
    rm -rf $W /var/lib/cni /var/lib/containers/cache
    rmdir /var/lib/containers 2>/dev/null || true
    rm -f /var/tmp/api_load.tar*
    ;;
esac
