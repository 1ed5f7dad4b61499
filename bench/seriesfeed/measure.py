#!/usr/bin/env python3
"""Starts one contender's load and times how long it takes until its points are
in the database, polling SELECT count(*) every 0.1 s the same way for each.
Prints "<points counted> <seconds to the last full batch> <seconds to the last point>"
(the last point: the last change seen, when not all arrive within 10 s of it).

    measure.py INFLUX_SOCKET DATABASE EXPECTED_POINTS BATCH -- LOAD COMMAND...
The load is a command of its own (mosquitto_pub publishing the messages, or
post.py posting the batches), so the polling here never competes with it."""

import json
import subprocess
import sys
import time
import urllib.parse

from unixhttp import UnixConnection


def counted(conn, database):
    conn.request("GET", "/query?" + urllib.parse.urlencode({"db": database, "q": "SELECT count(*) FROM port1"}))
    answer = json.loads(conn.getresponse().read())
    result = answer["results"][0]
    if "series" not in result:
        return 0
    return sum(v for v in result["series"][0]["values"][0][1:] if v is not None)


def main():
    sock_path, database, expected, batch = sys.argv[1:5]
    if sys.argv[5] != "--":
        sys.exit("usage: measure.py INFLUX_SOCKET DATABASE EXPECTED_POINTS BATCH -- LOAD COMMAND...")
    load = sys.argv[6:]
    expected, batch = int(expected), int(batch)
    full = expected // batch * batch
    conn = UnixConnection(sock_path)
    start = time.monotonic()
    loader = subprocess.Popen(load)
    last, last_change, full_at = 0, time.monotonic(), None
    while True:
        now_count = counted(conn, database)
        now = time.monotonic()
        if now_count != last:
            last, last_change = now_count, now
        if full_at is None and now_count >= full:
            full_at = now
        if now_count >= expected or now - last_change > 10:
            break
        time.sleep(0.1)
    if loader.wait() != 0:
        sys.exit("load failed: %s" % " ".join(load))
    print("%d %.3f %.3f" % (last, (full_at if full_at is not None else last_change) - start, last_change - start))


if __name__ == "__main__":
    main()
