#!/usr/bin/env python3
"""Publishes the benchmark's messages and times how long it takes until all
their points are in the database (or no more arrive for 10 s). Prints
"<points counted> <seconds>".

    measure.py BROKER_PORT INFLUX_SOCKET DATABASE PAYLOADS_FILE EXPECTED_POINTS"""

import json
import subprocess
import sys
import time
import urllib.parse

from unixhttp import UnixConnection

TOPIC = "veltra/qevo/bench/iolink/devices/port1/data/fromdevice"


def counted(conn, database):
    conn.request("GET", "/query?" + urllib.parse.urlencode({"db": database, "q": "SELECT count(*) FROM port1"}))
    answer = json.loads(conn.getresponse().read())
    result = answer["results"][0]
    if "series" not in result:
        return 0
    return sum(v for v in result["series"][0]["values"][0][1:] if v is not None)


def main():
    port, sock_path, database, payloads, expected = sys.argv[1:6]
    expected = int(expected)
    conn = UnixConnection(sock_path)
    start = time.monotonic()
    with open(payloads, "rb") as source:
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", TOPIC, "-l"], stdin=source, check=True)
    last, last_change = 0, time.monotonic()
    while True:
        now_count = counted(conn, database)
        now = time.monotonic()
        if now_count != last:
            last, last_change = now_count, now
        if now_count >= expected or now - last_change > 10:
            break
        time.sleep(0.1)
    print("%d %.3f" % (last, last_change - start))


if __name__ == "__main__":
    main()
