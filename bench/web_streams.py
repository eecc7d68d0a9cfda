#!/usr/bin/env python3
"""The cost of open event streams: a daemon fed 200 tasks a second (a tool
that exits at once) for a while, with no stream open and with N streams on the
network listener. Prints the daemon's CPU time and memory side by side.

    python3 bench/web_streams.py [--binary build/brimfetch] [--streams 100]
                                 [--rate 200] [--seconds 20]
"""
import argparse
import http.client
import json
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def run_once(binary, streams, rate, seconds):
    work = tempfile.mkdtemp(prefix="brimfetch-streams-")
    try:
        os.makedirs(f"{work}/output")
        sock = f"{work}/d.sock"
        with open(f"{work}/config.yaml", "w") as f:
            f.write(f"worker:\n    num: 8\ntools:\n    default: \"true\"\nsocket:\n    path: {sock}\n"
                    f"state:\n    dir: {work}/state\njournal: false\n"
                    "http:\n    listen: \"127.0.0.1:0\"\n")
        err = open(f"{work}/daemon.err", "w+")
        daemon = subprocess.Popen([binary, "daemon", "--config", f"{work}/config.yaml"], cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=err)
        port = None
        deadline = time.time() + 30
        while time.time() < deadline and port is None:
            err.seek(0)
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", err.read())
            port = int(m.group(1)) if m else None
            time.sleep(0.05)
        if port is None:
            raise SystemExit("the daemon did not start: see " + err.name)
        token = open(f"{work}/state/token").read().strip()

        # The streams, read by one thread so that none falls behind.
        sel = selectors.DefaultSelector()
        received = [0]
        conns = []
        for _ in range(streams):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      f"Authorization: Bearer {token}\r\n\r\n".encode())
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            conns.append(s)
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                for key, _ in sel.select(timeout=0.2):
                    try:
                        data = key.fileobj.recv(65536)
                    except BlockingIOError:
                        continue
                    received[0] += len(data)

        t = threading.Thread(target=reader)
        t.start()
        time.sleep(0.5)

        batch = max(1, rate // 20)  # twenty requests a second
        cpu0 = cpu_seconds(daemon.pid)
        start = time.time()
        sent = 0
        n = 0
        while time.time() - start < seconds:
            urls = [f"https://bench.example/{n + i}" for i in range(batch)]
            n += batch
            c = UnixHTTPConnection(sock)
            c.request("POST", "/v1/tasks", body=json.dumps({"urls": urls}),
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            c.close()
            if r.status == 201:
                sent += batch
            next_at = start + n / rate
            time.sleep(max(0.0, next_at - time.time()))
        elapsed = time.time() - start
        cpu = cpu_seconds(daemon.pid) - cpu0
        rss = status_kb(daemon.pid, "VmRSS")
        hwm = status_kb(daemon.pid, "VmHWM")
        stop.set()
        t.join()
        for s in conns:
            s.close()
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=60)
        return {"streams": streams, "tasks": sent, "seconds": elapsed, "cpu": cpu, "rss_kb": rss, "hwm_kb": hwm,
                "stream_bytes": received[0]}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/brimfetch")
    ap.add_argument("--streams", type=int, default=100)
    ap.add_argument("--rate", type=int, default=200)
    ap.add_argument("--seconds", type=int, default=20)
    a = ap.parse_args()
    rows = [run_once(os.path.abspath(a.binary), k, a.rate, a.seconds) for k in (0, a.streams)]
    print(f"{'streams':>8} {'tasks':>7} {'tasks/s':>8} {'daemon CPU':>11} {'CPU %':>6} {'RSS MiB':>8} "
          f"{'peak MiB':>9} {'stream MiB':>11}")
    for r in rows:
        print(f"{r['streams']:>8} {r['tasks']:>7} {r['tasks'] / r['seconds']:>8.1f} {r['cpu']:>10.2f}s "
              f"{100 * r['cpu'] / r['seconds']:>5.1f}% {r['rss_kb'] / 1024:>8.1f} {r['hwm_kb'] / 1024:>9.1f} "
              f"{r['stream_bytes'] / 2**20:>11.1f}")


if __name__ == "__main__":
    sys.exit(main())
