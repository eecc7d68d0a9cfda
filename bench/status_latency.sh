#!/usr/bin/env bash
# /status and /metrics latency while 1,000 tasks wait in the daemon's queue:
# one worker holds on a tool that waits to be released, the rest stay
# queued. Round trips are timed from a single client connection per request.
# Prints figures; asserts nothing.
#   BRIMFETCH=path  binary to measure (default: build-bench/brimfetch)
#   BENCH_REQUESTS=n  requests per endpoint (500)
set -euo pipefail
requests=${BENCH_REQUESTS:-500}
source "$(dirname "$0")/common.sh"
daemon_pid=""
trap 'touch "$work/release"; [ -n "$daemon_pid" ] && { kill -TERM "$daemon_pid"; wait "$daemon_pid" || true; }; rm -rf "$work"' EXIT

mkdir -p bin output
printf '#!/bin/sh\nwhile [ ! -e %s/release ]; do sleep 0.05; done\n' "$work" > bin/hold
chmod +x bin/hold
cat > config.yaml <<EOC
worker:
    num: 1
tools:
    default: $work/bin/hold
socket:
    path: $work/d.sock
EOC
"$bin" daemon --config config.yaml 2> daemon.log &
daemon_pid=$!
seq 1 1001 | sed 's|^|https://media.example/item/|' > urls.txt

python3 - "$work/d.sock" "$requests" "$work/urls.txt" <<'EOP'
import json, socket, statistics, sys, time
path, n, urls = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def ask(method, target, body=b""):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(f"{method} {target} HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n"
              f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return data.split(b"\r\n\r\n", 1)[1]

for _ in range(200):
    try:
        ask("GET", "/health"); break
    except OSError:
        time.sleep(0.05)
print("queued:", json.loads(ask("POST", "/submit", json.dumps({"file": urls}).encode()))["queued"])
status = json.loads(ask("GET", "/status"))
print(f"queue {status['queue']}, running {status['running_count']}")
for target in ("/status", "/metrics"):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        ask("GET", target)
        times.append((time.perf_counter() - t) * 1000)
    times.sort()
    print(f"   GET {target:9s} median {statistics.median(times):6.3f} ms   p99 {times[int(len(times) * 0.99) - 1]:6.3f} ms"
          f"   ({n} requests)")
EOP
