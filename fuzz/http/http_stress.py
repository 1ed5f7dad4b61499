#!/usr/bin/env python3
"""Hostile load on one REST port on loopback, bounded in count and time:
  1. mutated requests (byte flips, insertions, cuts, oversize lines and
     bodies, bad framing, heads in pieces, resets), from valid requests to
     the given paths;
  2. slow clients: half send a head one byte at a time, half a whole head
     and then a body one byte at a time; an ordinary GET meanwhile;
  3. connections giving way: the server's cap less one idle keep-alive
     connections, then, 64 at a time, a new connection while the oldest idle
     ones send a request (skipped when the descriptors are not there).
  4. slow big bodies: connections that each announce a 16 MiB body
     (--big-bytes) to routes that take a body, send all of it but 20 bytes as fast as the
     server takes it, then a byte every 2 s; ordinary GETs meanwhile;
  5. a multipart flood: 8 bodies at once, each of a million empty parts, to
     each route that takes a body.
Ends with status 0 when the server answered an ordinary GET after each part,
1 otherwise (also when a GET went unanswered during part 4, or the server's
memory grew by more than --max-growth-mib in parts 4 and 5). Prints one
line per part.

    http_stress.py PORT --path /a/b [--path ...] [--header 'X-ROLE: ADMIN']
                   [--body-path 'PUT /a/c' ...] [--pid PID] [--max-growth-mib 0]
                   [--mutated 10000] [--slow 1000] [--big 100] [--cap 4096] [--seed 1] [--seconds 240]
"""
import argparse
import random
import resource
import selectors
import socket
import struct
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("port", type=int)
parser.add_argument("--path", action="append", required=True)
parser.add_argument("--header", action="append", default=[])
parser.add_argument("--mutated", type=int, default=10000)
parser.add_argument("--slow", type=int, default=1000)
parser.add_argument("--cap", type=int, default=4096, help="the server's connection cap")
parser.add_argument("--seed", type=int, default=1)
parser.add_argument("--seconds", type=float, default=240, help="the whole run at most")
parser.add_argument("--body-path", action="append", default=[], help="'METHOD /path' of a route that takes a body")
parser.add_argument("--pid", type=int, default=0, help="the server's process, for its memory")
parser.add_argument("--max-growth-mib", type=int, default=0, help="0: memory is reported, not judged")
parser.add_argument("--big", type=int, default=100, help="connections of slow big bodies")
parser.add_argument("--big-bytes", type=int, default=16 * 1024 * 1024, help="the size each of them announces")
parser.add_argument("--flood-bytes", type=int, default=int(15.9 * 1024 * 1024))
args = parser.parse_args()

ADDRESS = ("127.0.0.1", args.port)
DEADLINE = time.monotonic() + args.seconds
EXTRA = "".join(h + "\r\n" for h in args.header)


def left():
    return DEADLINE - time.monotonic()


def connect(timeout=5.0):
    s = socket.create_connection(ADDRESS, timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_answer(s, limit=2.0):
    """What the server sent within `limit` seconds, up to its close or 256 KiB."""
    s.settimeout(limit)
    data = b""
    try:
        while len(data) < 262144:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
            if b"\r\n\r\n" in data and not data.startswith(b"HTTP/1.1 100"):
                head, _, body = data.partition(b"\r\n\r\n")
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        if len(body) >= int(line.split(b":")[1]):
                            return data
    except (socket.timeout, OSError):
        pass
    return data


def probe():
    """An ordinary GET on a fresh connection: the HTTP status, 0 when there is no answer."""
    try:
        with connect() as s:
            s.sendall(f"GET {args.path[0]} HTTP/1.1\r\nHost: x\r\n{EXTRA}Connection: close\r\n\r\n".encode())
            answer = read_answer(s, 5.0)
        return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError):
        return 0


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def seeds():
    out = []
    for path in args.path:
        for method in ("GET", "DELETE", "OPTIONS", "HEAD"):
            out.append(f"{method} {path} HTTP/1.1\r\nHost: x\r\n{EXTRA}\r\n".encode())
        for body in (b'{"a": 1}', b"[]", b'{"name": "x", "value": [1, 2, {"b": null}]}', b"\x00\xff" * 40):
            for method in ("POST", "PUT"):
                out.append(f"{method} {path} HTTP/1.1\r\nHost: x\r\n{EXTRA}Content-Type: application/json\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        out.append(f"POST {path} HTTP/1.1\r\nHost: x\r\n{EXTRA}Transfer-Encoding: chunked\r\n\r\n"
                   "3\r\n{}\n\r\n0\r\n\r\n".encode())
        out.append(f"POST {path} HTTP/1.1\r\nHost: x\r\n{EXTRA}Content-Type: multipart/form-data; boundary=b\r\n"
                   "Content-Length: 52\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n--b--".encode())
    return out


def mutate(rng, request):
    kind = rng.randrange(14)
    data = bytearray(request)
    if kind == 0:  # flipped bytes
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif kind == 1:  # inserted bytes, control characters among them
        for _ in range(rng.randint(1, 8)):
            at = rng.randrange(len(data) + 1)
            data[at:at] = bytes(rng.choice(b"\x00\r\n\x1b%:; \t\x7f\xffa") for _ in range(rng.randint(1, 4)))
    elif kind == 2:  # cut short
        del data[rng.randrange(len(data)):]
    elif kind == 3:  # a long path or query
        at = data.index(b" ") + 1
        data[at:at] = b"/" + bytes(rng.choice(b"a%2F/..?&=%0A%00") for _ in range(rng.choice((100, 9000, 40000))))
    elif kind == 4:  # a long header line, within or over the head's limit
        at = data.index(b"\r\n") + 2
        data[at:at] = b"X-Big: " + b"c" * rng.choice((9000, 20000, 40000)) + b"\r\n"
    elif kind == 5:  # many header fields
        at = data.index(b"\r\n") + 2
        data[at:at] = b"".join(b"X-N%d: v\r\n" % i for i in range(rng.choice((50, 120, 400))))
    elif kind == 6:  # a declared length that lies
        at = data.index(b"\r\n") + 2
        data[at:at] = b"Content-Length: " + rng.choice((b"-1", b"99999999999999999999", b"20", b"1, 2", b"0x10")) + b"\r\n"
    elif kind == 7:  # chunked framing gone wrong
        data = bytearray(request.split(b"\r\n\r\n")[0] + b"\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         rng.choice((b"zz\r\n", b"FFFFFFFFFFFF\r\nabc", b"5\r\nab\r\n0\r\n\r\n", b"3;x=\x00\r\nabc\r\n")))
    elif kind == 8:  # a body larger than any limit, announced
        data = bytearray(request.split(b"\r\n\r\n")[0] + b"\r\nContent-Length: 3000000000\r\n\r\n" + b"x" * 65536)
    elif kind == 9:  # a large real body
        body = b'{"v": "' + b"x" * rng.choice((100000, 1000000)) + b'"}'
        data = bytearray(request.split(b"\r\n\r\n")[0] + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    elif kind == 10:  # another version or method
        at = data.index(b"HTTP/1.1")
        data[at:at + 8] = rng.choice((b"HTTP/1.0", b"HTTP/2.0", b"HTTP/9", b"HTTX/1.1", b""))
    elif kind == 11:  # two requests at once
        data += request
    elif kind == 12:  # an Expect that waits for a go
        at = data.index(b"\r\n") + 2
        data[at:at] = b"Expect: 100-continue\r\n"
    # kind 13: as it is
    return bytes(data)


def mutated_part():
    corpus = seeds()
    count = {"sent": 0, "answered": 0}
    lock = threading.Lock()

    def client(index, total):
        rng = random.Random(args.seed * 1000 + index)
        for _ in range(total):
            if left() < 40:  # the time of the parts after this one
                return
            request = mutate(rng, rng.choice(corpus))
            try:
                with connect() as s:
                    if rng.random() < 0.2:  # in pieces
                        cut = rng.randrange(len(request) + 1)
                        s.sendall(request[:cut])
                        time.sleep(0.01)
                        s.sendall(request[cut:])
                    else:
                        s.sendall(request)
                    how = rng.random()
                    # A server answers a complete request at once; an unfinished one is
                    # left to its deadlines, which other tests time.
                    if how < 0.1:
                        reset(s)
                        answer = b""
                    elif how < 0.2:
                        s.shutdown(socket.SHUT_WR)
                        answer = read_answer(s, 0.3)
                    else:
                        answer = read_answer(s, 0.3)
            except OSError:
                answer = b""
            with lock:
                count["sent"] += 1
                count["answered"] += answer.startswith(b"HTTP/1.")

    threads = [threading.Thread(target=client, args=(i, args.mutated // 32 + (i < args.mutated % 32)))
               for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return f"mutated: sent={count['sent']} answered={count['answered']}"


def slow_part():
    head = f"GET {args.path[0]} HTTP/1.1\r\nHost: x\r\n{EXTRA}X-Slow: ".encode() + b"s" * 1000
    body_head = (f"POST {args.path[0]} HTTP/1.1\r\nHost: x\r\n{EXTRA}Content-Type: application/json\r\n"
                 "Content-Length: 1000\r\n\r\n").encode()
    selector = selectors.DefaultSelector()
    clients = []
    for i in range(args.slow):
        try:
            s = connect()
        except OSError:
            break
        s.setblocking(False)
        if i % 2:
            s.send(body_head)
        clients.append([s, 0])
        selector.register(s, selectors.EVENT_READ)
    ended = 0
    statuses = {}
    until = time.monotonic() + min(10, max(1, left() - 28))
    next_probe = time.monotonic() + 1
    while time.monotonic() < until:
        for index, client in enumerate(clients):
            if client[0] is None:
                continue
            try:
                client[0].send(head[client[1]:client[1] + 1] if index % 2 == 0 else b" ")
                client[1] += 1
            except OSError:
                pass
        for key, _ in selector.select(timeout=0.5):
            selector.unregister(key.fileobj)
            key.fileobj.close()
            ended += 1
            for client in clients:
                if client[0] is key.fileobj:
                    client[0] = None
        if time.monotonic() >= next_probe:
            status = probe()
            statuses[status] = statuses.get(status, 0) + 1
            next_probe = time.monotonic() + 1
    for client in clients:
        if client[0] is not None:
            client[0].close()
    return f"slow: clients={len(clients)} ended_by_server={ended} probe_statuses={statuses}"


def eviction_part():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.cap + 64 * 20 + 256
    if soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
        except (ValueError, OSError):
            pass
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < wanted:
        return f"eviction: skipped, needs {wanted} descriptors"
    # A path no endpoint serves: the framework answers at once, whatever the program's endpoints cost.
    request = f"GET /stress/no/such/path HTTP/1.1\r\nHost: x\r\n{EXTRA}\r\n".encode()
    idle = []
    for _ in range(args.cap - 1):
        try:
            s = connect()
            s.sendall(request)
            idle.append(s)
        except OSError:
            break
    for s in idle:
        read_answer(s, 5.0 if left() > 0 else 0.1)
    time.sleep(0.2)
    fresh = []
    oldest = 0
    for _ in range(20):
        for _ in range(64):
            if oldest >= len(idle):
                break
            try:
                s = connect()
                idle[oldest].send(request)
                s.send(request)
                fresh.append(s)
            except OSError:
                pass
            oldest += 1
        time.sleep(0.15)
    answered = sum(read_answer(s, 5.0 if left() > 0 else 0.1).startswith(b"HTTP/1.1 ") for s in fresh)
    for s in idle + fresh:
        s.close()
    return f"eviction: idle={len(idle)} new={len(fresh)} answered={answered}"


def resident():
    """The server's resident memory in bytes, 0 when unknown."""
    try:
        with open(f"/proc/{args.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return 0


class Memory:
    """The server's memory before a part and the most it held during it."""

    def __init__(self):
        self.before = resident()
        self.peak = self.before

    def sample(self):
        self.peak = max(self.peak, resident())

    def growth_mib(self):
        return (self.peak - self.before) // (1024 * 1024)

    def too_much(self):
        return args.max_growth_mib > 0 and self.before > 0 and self.growth_mib() > args.max_growth_mib

    def __str__(self):
        if self.before == 0:
            return "rss=unknown"
        return f"rss={self.before // (1024 * 1024)}->{self.peak // (1024 * 1024)} MiB"


def body_targets():
    return [p.split(" ", 1) for p in args.body_path] or [["POST", args.path[0]]]


def timed_probe():
    started = time.monotonic()
    status = probe()
    return status, time.monotonic() - started


def big_bodies_part():
    declared = args.big_bytes
    filler = b"b" * 65536
    targets = body_targets()
    memory = Memory()
    clients = []
    for i in range(args.big):
        method, path = targets[i % len(targets)]
        try:
            s = connect()
        except OSError:
            break
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\n{EXTRA}Content-Type: application/json\r\n"
                  f"Content-Length: {declared}\r\n\r\n".encode())
        s.setblocking(False)
        clients.append({"s": s, "left": declared - 20, "next": 0.0, "ended": False})
    statuses = {}
    slowest = 0.0
    unanswered = 0
    until = time.monotonic() + min(8, max(1, left() - 6))
    next_probe = time.monotonic() + 0.5
    while time.monotonic() < until:
        now = time.monotonic()
        for c in clients:
            if c["ended"]:
                continue
            try:
                if c["s"].recv(4096, socket.MSG_DONTWAIT) is not None:
                    c["ended"] = True  # an answer or the end
                    continue
            except BlockingIOError:
                pass
            except OSError:
                c["ended"] = True
                continue
            try:
                while c["left"] > 0:
                    sent = c["s"].send(filler[:min(c["left"], len(filler))])
                    c["left"] -= sent
                    c["next"] = now + 2
                if now >= c["next"]:
                    c["s"].send(b"b")
                    c["next"] = now + 2
            except BlockingIOError:
                pass
            except OSError:
                c["ended"] = True
        memory.sample()
        if now >= next_probe:
            status, took = timed_probe()
            statuses[status] = statuses.get(status, 0) + 1
            slowest = max(slowest, took)
            unanswered += status == 0
            next_probe = time.monotonic() + 0.5
        time.sleep(0.01)
    ended = sum(c["ended"] for c in clients)
    for c in clients:
        c["s"].close()
    ok = unanswered == 0 and not memory.too_much()
    return ok, (f"big bodies: clients={len(clients)} ended_by_server={ended} {memory} probe_statuses={statuses}"
                f" slowest_probe={slowest * 1000:.0f} ms")


def multipart_part():
    parts = max(1, (args.flood_bytes - 16) // 9)
    body = b"--b\r\n\r\n" + b"\r\n--b\r\n\r\n" * (parts - 1) + b"\r\n--b--\r\n"
    memory = Memory()
    statuses = {}
    lock = threading.Lock()

    def client(method, path):
        try:
            with connect(10.0) as s:
                s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\n{EXTRA}"
                          "Content-Type: multipart/form-data; boundary=b\r\n"
                          f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode())
                try:
                    s.sendall(body)
                except OSError:
                    pass  # refused before the whole body was read
                answer = read_answer(s, 10.0)
            status = int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0
        except (OSError, ValueError):
            status = 0
        with lock:
            statuses[status] = statuses.get(status, 0) + 1

    for method, path in body_targets():
        if left() < 3:
            break
        threads = [threading.Thread(target=client, args=(method, path)) for _ in range(8)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            memory.sample()
            time.sleep(0.02)
    memory.sample()
    return not memory.too_much(), f"multipart flood: bodies of {parts} parts, {memory} statuses={statuses}"


def judged(part):
    """Parts that judge more than the GET after them say so."""
    def run():
        result = part()
        return result if isinstance(result, tuple) else (True, result)
    return run


failed = False
for part in (mutated_part, slow_part, eviction_part, big_bodies_part, multipart_part):
    ok, line = judged(part)()
    status = probe()
    print(f"{line} | then GET: {status}", flush=True)
    failed = failed or status == 0 or not ok
sys.exit(1 if failed else 0)
