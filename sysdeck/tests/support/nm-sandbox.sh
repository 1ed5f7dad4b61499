#!/bin/bash
# A NetworkManager of a test's own: a private system D-Bus and the daemon in a
# network namespace with the gateway's Ethernet interfaces (eth0, enp1s0 and
# eth1, each a veth whose peer is up, so the carrier reads 1).
#   nm-sandbox.sh start DIR NAMESPACE OWNER   prints nothing; DIR/dbus.sock is the bus
#   nm-sandbox.sh stop DIR NAMESPACE          stops both daemons, removes the namespace
# A watcher stops the sandbox once the process OWNER (the test) has ended,
# also when it died without stopping it.
# NetworkManager only manages devices when /sys is read-only in its mount
# namespace (it then does not wait for udev); a read-write bind of
# devices/virtual/net keeps its bridge writes working. It is kept off
# /etc/resolv.conf, the host name and every file of the machine.
set -eu
action=$1 dir=$2 ns=$3 owner=${4:-}

stop() {
  if [ -f "$dir/nm.pid" ]; then
    pid=$(cat "$dir/nm.pid"); kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  if [ -f "$dir/dbus.pid" ]; then
    pid=$(cat "$dir/dbus.pid"); kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  ip netns del "$ns" 2>/dev/null || true
}

if [ "$action" = stop ]; then stop; exit 0; fi
if [ -z "$owner" ]; then echo "nm-sandbox.sh $action: the owner's process id is missing" >&2; exit 2; fi
if [ "$action" = watch ]; then
  while kill -0 "$owner" 2>/dev/null && [ -d "$dir" ]; do sleep 1; done
  stop; exit 0
fi

mkdir -p "$dir/varlib" "$dir/sysrw" "$dir/connections" "$dir/empty"
cat > "$dir/dbus.conf" <<EOC
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$dir/dbus.sock</listen><pidfile>$dir/dbus.pid</pidfile><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
EOC
printf '[main]\nplugins=keyfile\nauth-polkit=false\ndns=none\nrc-manager=unmanaged\nhostname-mode=none\nno-auto-default=*\n[keyfile]\npath=%s/connections\n' "$dir" > "$dir/nm.conf"
dbus-daemon --config-file="$dir/dbus.conf" --fork
for _ in $(seq 50); do [ -S "$dir/dbus.sock" ] && break; sleep 0.1; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/dbus.sock"

ip netns add "$ns"
in_ns="ip netns exec $ns"
$in_ns ip link set lo up
for link in eth0 enp1s0 eth1; do
  $in_ns ip link add "$link" type veth peer name "${link}p"
  $in_ns ip link set "${link}p" up
done
nsenter --net="/run/netns/$ns" unshare -m --propagation private sh -c "
  umount -l /sys && mount -t sysfs sysfs '$dir/sysrw' && mount -t sysfs -o ro sysfs /sys &&
  mount --bind '$dir/sysrw/devices/virtual/net' /sys/devices/virtual/net && mount -t tmpfs tmpfs /run &&
  mount --bind '$dir/varlib' /var/lib/NetworkManager &&
  exec NetworkManager -n --config='$dir/nm.conf' --config-dir='$dir/empty' --system-config-dir='$dir/empty' \
    --intern-config='$dir/varlib/intern.conf' --state-file='$dir/varlib/nm.state'" > "$dir/nm.log" 2>&1 < /dev/null &
echo $! > "$dir/nm.pid"
for _ in $(seq 200); do
  if nmcli -t -f RUNNING general 2>/dev/null | grep -q running; then
    setsid "$0" watch "$dir" "$ns" "$owner" >/dev/null 2>&1 < /dev/null &
    exit 0
  fi
  sleep 0.1
done
echo "NetworkManager did not come up; its log:" >&2; cat "$dir/nm.log" >&2
stop; exit 1
