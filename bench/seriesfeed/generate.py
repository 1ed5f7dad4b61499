#!/usr/bin/env python3
"""Writes the benchmark's messages (one JSON payload a line, for mosquitto_pub -l)
and the line-protocol lines they map to (for the ceiling).

    generate.py MESSAGES ITEMS PAYLOADS_FILE LINES_FILE"""

import json
import sys


def main():
    count, items = int(sys.argv[1]), int(sys.argv[2])
    base = 1893456000 * 1000000000  # 2030-01-01T00:00:00Z
    with open(sys.argv[3], "w") as payloads, open(sys.argv[4], "w") as lines:
        for serial in range(count):
            values = {"Value%d" % i: serial * 0.5 + i for i in range(items - 1)}
            values["Switch"] = serial % 2 == 0
            secs, frac = divmod(serial, 1000000000)
            stamp = "2030-01-01T%02d:%02d:%02d.%09dZ" % (secs // 3600, secs // 60 % 60, secs % 60, frac)
            payloads.write(json.dumps({"timestamp": stamp, "type": "dataFromDevice",
                                       "data": {"isValid": True, "items": values}}, separators=(",", ":")) + "\n")
            ts = base + serial
            for name, value in values.items():
                text = ("true" if value else "false") if isinstance(value, bool) else repr(float(value))
                lines.write("port1,origin=bench %s=%s %d\n" % (name, text, ts))


if __name__ == "__main__":
    main()
