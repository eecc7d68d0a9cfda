"""HTTP/1.1 over a Unix socket and /proc readings, shared by the soak and
the hostile-client bench. Standard library only."""

import os
import socket
import time


def connect(path, timeout=30.0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    return s


def request(path, method, target, body=b"", timeout=30.0):
    """One request on a fresh connection; returns (status, body bytes).
    Raises OSError (socket.timeout included) when no whole answer came."""
    if isinstance(body, str):
        body = body.encode()
    head = f"{method} {target} HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    with connect(path, timeout) as s:
        s.sendall(head.encode() + b"\r\n" + body)
        raw = read_to_end(s)
    return parse(raw)


def read_to_end(s):
    chunks = []
    while True:
        b = s.recv(65536)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def parse(raw):
    head, sep, rest = raw.partition(b"\r\n\r\n")
    if not sep:
        raise OSError(f"incomplete answer: {raw[:80]!r}")
    status = int(head.split(b" ", 2)[1])
    return status, rest


def timed_health(path, timeout=30.0):
    """Milliseconds for one GET /health on a fresh connection (connect
    included); raises when the answer is not 200 ok."""
    t0 = time.perf_counter()
    status, body = request(path, "GET", "/health", timeout=timeout)
    ms = (time.perf_counter() - t0) * 1000
    if status != 200 or body != b"ok":
        raise OSError(f"/health answered {status} {body!r}")
    return ms


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = min(len(v) - 1, max(0, int(round(p / 100 * (len(v) - 1)))))
    return v[k]


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def fds_of(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1
