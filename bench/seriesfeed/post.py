#!/usr/bin/env python3
"""The reference for the comparison: the same line-protocol batches seriesfeed
makes (128 lines), posted one after another over one kept connection to the
same version-2 front (influx-v2-sim) seriesfeed writes through. The last,
partial batch waits for the flush interval, as seriesfeed's does.

    post.py V2_SOCKET BUCKET LINES_FILE"""

import sys
import time

from unixhttp import UnixConnection

BATCH = 128
FLUSH_INTERVAL = 1.0


def main():
    sock_path, bucket, lines_file = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(lines_file) as f:
        lines = f.read().splitlines()
    bodies = ["\n".join(lines[i:i + BATCH]) + "\n" for i in range(0, len(lines), BATCH)]
    conn = UnixConnection(sock_path)
    path = "/api/v2/write?org=&bucket=%s&precision=ns" % bucket
    headers = {"Content-Type": "text/plain; charset=utf-8", "Authorization": "Token admin:bench"}
    for number, body in enumerate(bodies):
        if number == len(bodies) - 1 and len(lines) % BATCH:
            time.sleep(FLUSH_INTERVAL)
        conn.request("POST", path, body, headers)
        answer = conn.getresponse()
        answer.read()
        if answer.status != 204:
            sys.exit("write refused: %d" % answer.status)


if __name__ == "__main__":
    main()
