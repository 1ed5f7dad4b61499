#!/usr/bin/env python3
"""A plain MQTT-to-database bridge for the comparison: paho-mqtt subscriber,
the same mapping (one line per numeric or boolean item, field "name [unit]"),
batches of 128 lines or 1 s, posted over HTTP to the same version-2 endpoint.

    bridge.py BROKER_PORT SOCKET BUCKET
Prints "subscribed" once the subscription is in place."""

import calendar
import json
import queue
import re
import sys
import threading
import time
import urllib.parse

import paho.mqtt.client as mqtt

from unixhttp import UnixConnection

TOPIC = re.compile(r"^veltra/qevo/([\w-]+)/(\w+)/devices/([a-zA-Z0-9\-_.~%\s]+)/(\w*)/?.*$")
STAMP = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$")
BATCH = 128


def nanos(text):
    m = STAMP.match(text)
    if not m:
        return None
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    frac = int((m.group(7) or "0").ljust(9, "0"))
    secs = calendar.timegm((y, mo, d, h, mi, s))
    zone = m.group(8)
    if zone != "Z":
        sign = -1 if zone[0] == "-" else 1
        secs -= sign * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    return secs * 1000000000 + frac


def esc(text, special):
    out = text.replace("\\", "\\\\")
    for c in special:
        out = out.replace(c, "\\" + c)
    return out


def main():
    port, sock_path, bucket = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    lines = queue.Queue()
    units = {}

    def on_connect(client, userdata, flags, rc):
        client.subscribe("veltra/#", 0)

    def on_subscribe(client, userdata, mid, granted):
        print("subscribed", flush=True)

    def on_message(client, userdata, msg):
        m = TOPIC.match(msg.topic)
        if not m or m.group(2) not in ("iolink", "opcua"):
            return
        source, _, device, kind = m.groups()
        try:
            payload = json.loads(msg.payload)
            ts = nanos(payload["timestamp"])
            data = payload["data"]
            if ts is None or not isinstance(payload["type"], str) or not isinstance(data, dict):
                return
        except (ValueError, KeyError, TypeError):
            return
        if kind == "units":
            units[source + device] = data
            return
        if kind not in ("data", "processdata") or data.get("isValid") is not True:
            return
        items = data.get("items")
        if not isinstance(items, dict):
            return
        known = units.get(source + device, {})
        head = esc(device, ", ") + ",origin=" + esc(source, ", =")
        for name, value in items.items():
            if isinstance(value, bool):
                text = "true" if value else "false"
            elif isinstance(value, (int, float)):
                text = repr(float(value))
                if name in known:
                    name = "%s [%s]" % (name, known[name])
            else:
                continue
            lines.put("%s %s=%s %d" % (head, esc(name, ", ="), text, ts))

    def writer():
        conn = UnixConnection(sock_path)
        path = "/api/v2/write?" + urllib.parse.urlencode({"org": "", "bucket": bucket, "precision": "ns"})
        headers = {"Authorization": "Token admin:bench", "Content-Type": "text/plain; charset=utf-8"}
        batch, deadline = [], None
        while True:
            timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                batch.append(lines.get(timeout=timeout))
                if deadline is None:
                    deadline = time.monotonic() + 1.0
            except queue.Empty:
                pass
            if batch and (len(batch) >= BATCH or time.monotonic() >= deadline):
                conn.request("POST", path, "\n".join(batch) + "\n", headers)
                conn.getresponse().read()
                batch, deadline = [], None

    threading.Thread(target=writer, daemon=True).start()
    client = mqtt.Client(client_id="bench-python-bridge", clean_session=True)
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect("127.0.0.1", port, 20)
    client.loop_forever()


if __name__ == "__main__":
    main()
