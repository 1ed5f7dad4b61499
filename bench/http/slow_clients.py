#!/usr/bin/env python3
"""Holds COUNT slow connections to a linkvane REST port (each sends one byte
of a request head every INTERVAL seconds, or with --body a whole head at
once and then one byte of its body every INTERVAL seconds, and reconnects
when the server closes it), and meanwhile measures what an ordinary client
gets: the latency of a small GET on a fresh connection, the server's
resident memory and threads, and whether master-file saves succeed (port
1's configuration posted back as it is, which makes linkvane write the
master's file).

    slow_clients.py PORT PID [--count 2000] [--interval 10] [--seconds 40] [--body]
Prints one line of results."""
import argparse
import json
import selectors
import socket
import statistics
import time

parser = argparse.ArgumentParser()
parser.add_argument("port", type=int)
parser.add_argument("pid", type=int)
parser.add_argument("--count", type=int, default=2000)
parser.add_argument("--interval", type=float, default=10)
parser.add_argument("--seconds", type=float, default=40)
parser.add_argument("--body", action="store_true")
args = parser.parse_args()

if args.body:
    BODY_HEAD = (b"POST /qevo/v1/masters/1/ports/1/configuration HTTP/1.1\r\nHost: x\r\nX-ROLE: ADMIN\r\n"
                 b"Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n")
    HEAD = BODY_HEAD + b" " * 100000
    FIRST = len(BODY_HEAD)  # the first send: the whole head
else:
    HEAD = b"GET /qevo/v1/devices HTTP/1.1\r\nHost: x\r\nX-ROLE: ADMIN\r\n" + b"X-Slow: " + b"s" * 100000
    FIRST = 1
selector = selectors.DefaultSelector()
slow = {}  # socket -> (next byte index, next send time)
refused = 0
reconnects = 0


def open_slow(now):
    global reconnects
    try:
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", args.port))
    except OSError:
        return
    selector.register(s, selectors.EVENT_READ)
    slow[s] = [0, now + args.interval * (len(slow) % 100) / 100]


def status_field(name):
    with open(f"/proc/{args.pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def rss_kib():
    return status_field("VmRSS")


def request(method, path, body=b""):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", args.port), timeout=10) as c:
        length = f"Content-Length: {len(body)}\r\n" if body else ""
        c.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nX-ROLE: ADMIN\r\nConnection: close\r\n{length}\r\n".encode()
                  + body)
        answer = b""
        while True:
            piece = c.recv(65536)
            if not piece:
                break
            answer += piece
    status = int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0
    return status, (time.monotonic() - started) * 1000, answer.partition(b"\r\n\r\n")[2]


PORT_CONFIGURATION = "/qevo/v1/masters/1/ports/1/configuration"
status, _, current = request("GET", PORT_CONFIGURATION)
configuration = json.loads(current) if status == 200 else {}
configuration = json.dumps({k: configuration.get(k) for k in ("mode", "iqConfiguration")}).encode()


start = time.monotonic()
for _ in range(args.count):
    open_slow(start)
latencies, statuses, saves, rss, threads = [], {}, {}, [], []
rss_before = rss_kib()
next_probe = start + 3
while time.monotonic() - start < args.seconds:
    now = time.monotonic()
    for key, _ in selector.select(timeout=0.05):
        s = key.fileobj
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if data.startswith(b"HTTP/1.1 503"):
            refused += 1
        selector.unregister(s)
        s.close()
        del slow[s]
        reconnects += 1
        open_slow(now)
    for s, state in list(slow.items()):
        if now >= state[1]:
            size = FIRST if state[0] == 0 else 1
            try:
                s.send(HEAD[state[0]:state[0] + size])
            except OSError:
                pass
            state[0] += size
            state[1] = now + args.interval
    if now >= next_probe:
        next_probe = now + 0.5
        status, ms, _ = request("GET", "/qevo/v1/devices")
        latencies.append(ms)
        statuses[status] = statuses.get(status, 0) + 1
        rss.append(rss_kib())
        threads.append(status_field("Threads"))
        if len(latencies) % 5 == 0:
            saved, _, _ = request("POST", PORT_CONFIGURATION, configuration)
            saves[saved] = saves.get(saved, 0) + 1

latencies.sort()
print(f"slow={args.count} interval={args.interval}s open_now={len(slow)} slow_refused_503={refused} "
      f"slow_reconnects={reconnects} | GET statuses={statuses} latency_ms p50={statistics.median(latencies):.2f} "
      f"p99={latencies[int(0.99 * (len(latencies) - 1))]:.2f} max={latencies[-1]:.2f} n={len(latencies)} | "
      f"rss_max_mib={max(rss) / 1024:.1f} (+{(max(rss) - rss_before) / 1024:.1f}) threads_max={max(threads)} | "
      f"master-file saves (204 = saved) statuses={saves}")
