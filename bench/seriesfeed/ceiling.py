#!/usr/bin/env python3
"""The ceiling for the comparison: the same line-protocol batches (128 lines)
posted one after another, over one kept connection, straight to the 1.x
/write of the database's Unix socket. Prints the points per second.

    ceiling.py SOCKET DATABASE LINES_FILE"""

import sys
import time

from unixhttp import UnixConnection


def main():
    sock_path, database, lines_file = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(lines_file) as f:
        lines = f.read().splitlines()
    bodies = ["\n".join(lines[i:i + 128]) + "\n" for i in range(0, len(lines), 128)]
    conn = UnixConnection(sock_path)
    path = "/write?db=%s&precision=n" % database
    start = time.monotonic()
    for body in bodies:
        conn.request("POST", path, body, {"Content-Type": "text/plain; charset=utf-8"})
        answer = conn.getresponse()
        answer.read()
        if answer.status != 204:
            sys.exit("write refused: %d" % answer.status)
    elapsed = time.monotonic() - start
    print("%d %.3f" % (len(lines), elapsed))


if __name__ == "__main__":
    main()
