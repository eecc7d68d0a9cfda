#!/usr/bin/env python3
"""/health latency, threads, memory and descriptors of the daemon while a
hostile local client attacks it. Each attack runs in a process of its own;
this one probes /health on fresh connections meanwhile. Prints figures with
their target; asserts nothing.

usage: hostile.py BINARY"""

import multiprocessing as mp
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unixhttp  # noqa: E402

PROBES = 300
PROBE_GAP = 0.02  # seconds between probes: about 6 s of probing per attack
TARGET_MS = 10.0


def idle_flood(sock, stop, ready):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    for _ in range(min(10000, hard - 64)):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(sock)
        held.append(s)
    ready.set()
    stop.wait()


def slowloris(sock, stop, ready):
    conns = [unixhttp.connect(sock) for _ in range(200)]
    head = b"GET /health HTTP/1.1\r\nHost: unix\r\nX-Slow: " + b"a" * 500
    sent = 0
    ready.set()
    while not stop.wait(1.0):
        for i, c in enumerate(conns):
            try:
                c.send(head[sent:sent + 1])
            except OSError:
                conns[i] = unixhttp.connect(sock)  # closed at the head limit: come back
        sent = (sent + 1) % len(head)


def gib_body(sock, stop, ready):
    head = b"POST /submit HTTP/1.1\r\nHost: unix\r\nContent-Length: 1073741824\r\n\r\n"
    piece = b"a" * 65536
    ready.set()
    while not stop.is_set():
        s = unixhttp.connect(sock, timeout=30)
        try:
            s.sendall(head)
            while not stop.is_set():
                s.sendall(piece)
        except OSError:
            pass  # refused with 413 and closed: start over
        s.close()


MALFORMED = [
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
    b"GET /health\r\n\r\n",
    b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\nHost: unix\r\n\r\n",
    b"PO\0ST /submit HTTP/1.1\r\nHost: unix\r\n\r\n",
    b"POST /submit HTTP/1.1\r\nHost: unix\r\nContent-Length: abc\r\n\r\n{}",
    b"POST /submit HTTP/1.1\r\nHost: unix\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
    b"POST /submit HTTP/1.1\r\nHost: unix\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
]


def malformed(sock, stop, ready):
    ready.set()
    i = 0
    while not stop.is_set():
        try:
            s = unixhttp.connect(sock, timeout=30)
            s.sendall(MALFORMED[i % len(MALFORMED)])
            s.shutdown(socket.SHUT_WR)
            unixhttp.read_to_end(s)
            s.close()
        except OSError:
            pass
        i += 1


def connect_close(sock, stop, ready):
    ready.set()
    while not stop.is_set():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(sock)
        except OSError:
            pass
        s.close()


ATTACKS = [
    ("none", None),
    ("10,000 idle connections", idle_flood),
    ("slowloris x200", slowloris),
    ("1 GiB bodies", gib_body),
    ("malformed requests", malformed),
    ("connect/close loop", connect_close),
]


def measure(sock, pid):
    lat, threads, fds, rss = [], 0, 0, 0
    for _ in range(PROBES):
        try:
            lat.append(unixhttp.timed_health(sock, timeout=30))
        except OSError as e:
            print(f"  /health failed: {e}")
        threads = max(threads, unixhttp.threads_of(pid))
        fds = max(fds, unixhttp.fds_of(pid))
        rss = max(rss, unixhttp.status_kb(pid, "VmRSS"))
        time.sleep(PROBE_GAP)
    return lat, threads, fds, rss


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.realpath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="brimfetch-hostile-")
    sock = os.path.join(work, "d.sock")
    os.makedirs(os.path.join(work, "home"))
    with open(os.path.join(work, "config.yaml"), "w") as f:
        f.write(f"worker:\n    num: 4\ntools:\n    default: /bin/true\nsocket:\n    path: {sock}\n")
    env = {"HOME": os.path.join(work, "home"), "PATH": "/usr/bin:/bin"}
    log = open(os.path.join(work, "daemon.log"), "w")
    daemon = subprocess.Popen([binary, "daemon", "--config", "config.yaml"], cwd=work, env=env,
                              stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 30
        while "watching config directory" not in open(log.name).read():
            if time.monotonic() > deadline or daemon.poll() is not None:
                print("the daemon did not start", file=sys.stderr)
                return 1
            time.sleep(0.05)
        print(f"/health under attack (target p99 < {TARGET_MS:g} ms); {PROBES} probes each, fresh connections")
        print(f"{'attack':<26}{'p50 ms':>8}{'p99 ms':>8}{'max ms':>8}{'threads':>9}{'fds':>7}{'RSS kB':>9}")
        for name, attack in ATTACKS:
            stop, ready = mp.Event(), mp.Event()
            proc = None
            if attack:
                proc = mp.Process(target=attack, args=(sock, stop, ready))
                proc.start()
                if not ready.wait(60):
                    print(f"{name}: the attack did not start")
            lat, threads, fds, rss = measure(sock, daemon.pid)
            if proc:
                stop.set()
                proc.join(30)
                if proc.is_alive():
                    proc.kill()
                    proc.join()
            p50, p99 = unixhttp.percentile(lat, 50), unixhttp.percentile(lat, 99)
            mark = "" if p99 < TARGET_MS else "  over target"
            print(f"{name:<26}{p50:>8.2f}{p99:>8.2f}{max(lat, default=float('nan')):>8.2f}"
                  f"{threads:>9}{fds:>7}{rss:>9}{mark}", flush=True)
        print(f"peak RSS (VmHWM) {unixhttp.status_kb(daemon.pid, 'VmHWM')} kB")
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(60)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        log.close()
        subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
