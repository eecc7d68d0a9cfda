#!/usr/bin/env python3
"""The daemon's page in a headless Chromium: its weight, how long the queue
view takes to be complete with 1,000 tasks in the history, and how long a
task's start takes to show on the page. Prints figures; asserts nothing.

usage: web.py BRIMFETCH [LOADS] [TASKS]"""

import gzip
import os
import json
import socket
import statistics
import sys
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "web"))
import harness  # noqa: E402

ASSETS = os.path.join(root, "src", "web", "assets")


def weight():
    print("page weight (bytes, as served / gzip -9):")
    total = total_gz = 0
    for name in sorted(os.listdir(ASSETS)):
        with open(os.path.join(ASSETS, name), "rb") as f:
            data = f.read()
        gz = len(gzip.compress(data, 9))
        total += len(data)
        total_gz += gz
        print(f"  {name:24} {len(data):7} {gz:7}")
    print(f"  {'all':24} {total:7} {total_gz:7}")


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def log_in(d, daemon):
    d.get(daemon.origin + "/")
    if d.current_url.split("?")[0].endswith("/login"):
        d.find_element("id", "login-token").send_keys(daemon.token())
        d.find_element("id", "login-submit").click()
    harness.wait_until("the page", lambda: d.execute_script(
        "return document.documentElement.dataset.ready === 'true'"), bound=60)


def fill_history(daemon, n):
    urls = [f"https://quick.example/history-{i:05}" for i in range(n)]
    for i in range(0, n, 500):
        status, body = daemon.call("POST", "/v1/tasks", {"urls": urls[i:i + 500]})
        assert status == 201, (status, body)

    def done():
        _, page = daemon.call("GET", "/v1/tasks?state=done&limit=1000&q=/history-")
        return len(page["tasks"]) >= min(n, 1000)
    harness.wait_until(f"{n} tasks done", done, bound=300, step=0.2)


def render(d, daemon, loads):
    """Fresh loads of the queue view: navigation timing and the page's own
    mark once its lists and status are drawn."""
    rows = []
    for i in range(loads):
        # A query of its own: a load, not a move within the page.
        d.get(daemon.origin + f"/?load={i}#queue")
        harness.wait_until("the drawn mark", lambda: d.execute_script(
            "return performance.getEntriesByName('brimfetch:drawn').length > 0"), bound=60, step=0.01)
        rows.append(d.execute_script("""
            const n = performance.getEntriesByType('navigation')[0];
            return [n.responseEnd, n.domContentLoadedEventEnd, n.loadEventEnd,
                    performance.getEntriesByName('brimfetch:drawn')[0].startTime];"""))
    print(f"queue view with 1,000 tasks in the history, {loads} loads (ms from navigation start, median / max):")
    for i, name in enumerate(("document received", "DOMContentLoaded", "load", "lists drawn")):
        col = [r[i] for r in rows]
        print(f"  {name:18} {statistics.median(col):7.1f} {max(col):7.1f}")


class StreamReader:
    """/v1/events on the Unix socket, read on a thread of its own: when each
    task's "started" event reached a plain client."""

    def __init__(self, path):
        self.started = {}
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(b"GET /v1/events HTTP/1.1\r\nHost: unix\r\n\r\n")
        self.thread = threading.Thread(target=self._read)
        self.thread.start()

    def _read(self):
        buf = b""
        event = None
        try:
            while chunk := self.sock.recv(65536):
                at = time.time_ns() / 1e6
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    if line.startswith(b"event: "):
                        event = line[7:].strip()
                    elif line.startswith(b"data: ") and event == b"started":
                        url = json.loads(line[6:])["task"]["url"]
                        self.started.setdefault(url, at)
        except OSError:
            pass

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join()
        self.sock.close()


def latency(d, daemon, n):
    """Tasks of a tool that runs one at a time, each held until the page shows
    it running: the time from the task's start (its "started" event as a
    plain client of the Unix socket reads it, and the tool's own start) to
    its row on the page."""
    d.get(daemon.origin + "/?latency#queue")
    harness.wait_until("the page", lambda: d.execute_script(
        "return document.documentElement.dataset.ready === 'true'"), bound=60)
    d.execute_script("""
        window.__seen = {};
        new MutationObserver((records) => {
          const at = performance.timeOrigin + performance.now();
          for (const r of records) for (const li of r.addedNodes) {
            if (li.dataset && li.dataset.state === 'running') {
              const url = li.querySelector('.url').textContent;
              if (!(url in window.__seen)) window.__seen[url] = at;
            }
          }
        }).observe(document.getElementById('running-list'), { childList: true });""")
    stream = StreamReader(os.path.join(daemon.root, "d.sock"))
    names = [f"lat-{i:04}" for i in range(n)]
    try:
        status, body = daemon.call("POST", "/v1/tasks", {"urls": [f"https://finish.example/{x}" for x in names]})
        assert status == 201, (status, body)
        from_event, from_tool = [], []
        for name in names:
            url = f"https://finish.example/{name}"
            seen = harness.wait_until(f"{name} on the page", lambda: d.execute_script(
                "return window.__seen[arguments[0]]", url), bound=60, step=0.005)
            path = os.path.join(daemon.fake, "started", name)
            tool = harness.wait_until(f"{name}'s start", lambda: _read(path), bound=60, step=0.005)
            event = harness.wait_until(f"{name}'s event", lambda: stream.started.get(url), bound=60, step=0.005)
            from_event.append(seen - event)
            from_tool.append(seen - int(tool) / 1e6)
            daemon.release(name)
    finally:
        stream.close()
    print(f"a task's start to its row on the page, {n} tasks (ms; the tool's start may come after the event):")
    for label, lat in (("from its event on the socket", from_event), ("from its tool's start", from_tool)):
        print(f"  {label:29} p50 {pct(lat, 50):6.1f}   p99 {pct(lat, 99):6.1f}   max {max(lat):6.1f}")


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip() or None
    except OSError:
        return None


def main():
    binary = sys.argv[1]
    loads = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    tasks = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    weight()
    chromium, driver_path = harness.find_browser()
    daemon = harness.Daemon(binary, os.path.join(root, "tests", "web", "tools"), workers=8)
    d = None
    try:
        daemon.start()
        fill_history(daemon, 1000)
        d = harness.start_browser(chromium, driver_path)
        log_in(d, daemon)
        render(d, daemon, loads)
        latency(d, daemon, tasks)
    finally:
        if d is not None:
            d.quit()
        daemon.stop()
        daemon.cleanup()


if __name__ == "__main__":
    t = time.monotonic()
    main()
    print(f"(took {time.monotonic() - t:.0f}s)")
