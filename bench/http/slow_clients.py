#!/usr/bin/env python3
"""Holds COUNT slow connections to a linkvane REST port (each sends one byte
of a request head every INTERVAL seconds and reconnects when the server
closes it), and meanwhile measures what an ordinary client gets: the latency
of a small GET on a fresh connection, the server's resident memory, and
whether master-file saves succeed (port 1's configuration posted back as it
is, which makes linkvane write the master's file).

    slow_clients.py PORT PID [--count 2000] [--interval 10] [--seconds 40]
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
args = parser.parse_args()

HEAD = b"GET /qevo/v1/devices HTTP/1.1\r\nHost: x\r\nX-ROLE: ADMIN\r\n" + b"X-Slow: " + b"s" * 100000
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


def rss_kib():
    with open(f"/proc/{args.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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
latencies, statuses, saves, rss = [], {}, {}, []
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
            try:
                s.send(HEAD[state[0]:state[0] + 1])
            except OSError:
                pass
            state[0] += 1
            state[1] = now + args.interval
    if now >= next_probe:
        next_probe = now + 0.5
        status, ms, _ = request("GET", "/qevo/v1/devices")
        latencies.append(ms)
        statuses[status] = statuses.get(status, 0) + 1
        rss.append(rss_kib())
        if len(latencies) % 5 == 0:
            saved, _, _ = request("POST", PORT_CONFIGURATION, configuration)
            saves[saved] = saves.get(saved, 0) + 1

latencies.sort()
print(f"slow={args.count} interval={args.interval}s open_now={len(slow)} slow_refused_503={refused} "
      f"slow_reconnects={reconnects} | GET statuses={statuses} latency_ms p50={statistics.median(latencies):.2f} "
      f"p99={latencies[int(0.99 * (len(latencies) - 1))]:.2f} max={latencies[-1]:.2f} n={len(latencies)} | "
      f"rss_max_mib={max(rss) / 1024:.1f} | master-file saves (204 = saved) statuses={saves}")
