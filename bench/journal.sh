#!/usr/bin/env bash
# The queue journal's cost and size. Prints figures side by side; asserts nothing.
#   BRIMFETCH=path   binary to measure (default: build/brimfetch)
#   BENCH_SUBMITS=n  single-URL submissions per latency run (2000)
#   BENCH_QUEUED=n   tasks for the size and resume figures (100000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${BRIMFETCH:-$root/build/brimfetch}")
submits=${BENCH_SUBMITS:-2000}
queued=${BENCH_QUEUED:-100000}
work=$(mktemp -d)
daemon_pid=""
stop() {
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
}
trap 'stop; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/output"
export HOME="$work/home"
cd "$work"
state=$work/state

# $1: extra configuration lines; $2: tool.
start() {
  printf 'worker:\n    num: 8\ntools:\n    default: %s\nsocket:\n    path: %s/d.sock\nstate:\n    dir: %s\n%b' \
    "$2" "$work" "$state" "$1" > config.yaml
  "$bin" daemon --config config.yaml 2>> daemon.log &
  daemon_pid=$!
  for _ in $(seq 1 2000); do [ -S "$work/d.sock" ] && return; sleep 0.005; done
  echo "daemon did not start" >&2; exit 1
}

# Latencies of single-URL submissions, then one submission of a 2,000-URL file.
measure() {
  python3 - "$work/d.sock" "$submits" "$work/urls2000.txt" <<'EOP'
import socket, sys, time, json
path, n, big = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def submit(body):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    req = ("POST /submit HTTP/1.1\r\nHost: unix\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    t = time.perf_counter()
    s.sendall(req.encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        data += chunk
    el = time.perf_counter() - t
    s.close()
    assert b" 200 " in data.split(b"\r\n", 1)[0], data
    return el
lat = sorted(submit(json.dumps({"url": "https://l.example/%d" % i})) for i in range(n))
p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1e6
big_t = submit(json.dumps({"file": big}))
print("%8.0f %8.0f %10.1f" % (p(0.5), p(0.99), big_t * 1e3))
EOP
}

seq 1 2000 | sed 's|^|https://b.example/|' > urls2000.txt
# A tool that is not installed ends each run at once without a process, so the
# queue drains fast and the figures show the daemon's own work: the journal's
# append and, per task, its two marks.
echo "== /submit with the journal off and on (a tool not installed, 8 workers, $submits single-URL submissions)"
echo "journal   p50 µs   p99 µs   2,000-URL submission ms"
for mode in off on; do
  rm -rf "$state"
  extra=""; [ "$mode" = off ] && extra='journal: off\n'
  start "$extra" not-installed-tool
  printf '%-7s ' "$mode"; measure
  stop
done

echo "== $queued queued tasks"
rm -rf "$state"
seq 1 "$queued" | sed 's|^|https://q.example/some/longer/path/to/a/video?id=|' > urlsq.txt
# A tool that never ends keeps every task in the file; the submission is
# recorded before it blocks on the full queue, then the daemon is killed.
printf '#!/bin/sh\nexec sleep 20\n' > hold && chmod +x hold  # ends by itself after the kill
start "" "$work/hold"
t0=$(date +%s%N)
python3 - "$work/d.sock" "$work/urlsq.txt" <<'EOP' &
import socket, sys, json
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
body = json.dumps({"file": sys.argv[2]})
s.sendall(("POST /submit HTTP/1.1\r\nHost: unix\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)).encode())
s.recv(1)
EOP
sender=$!
until [ "$(sqlite3 "$state/queue.db" 'SELECT count(*) FROM tasks' 2>/dev/null || echo 0)" -ge "$queued" ]; do sleep 0.05; done
t1=$(date +%s%N)
kill -KILL "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true; daemon_pid=""
kill "$sender" 2>/dev/null || true; wait "$sender" 2>/dev/null || true
echo "append of one $queued-URL submission: about $(( (t1 - t0) / 1000000 )) ms (polled)"
echo "file size: $(du -b "$state/queue.db" | cut -f1) bytes + log $(du -b "$state/queue.db-wal" 2>/dev/null | cut -f1 || echo 0) bytes"
sqlite3 "$state/queue.db" 'PRAGMA wal_checkpoint(TRUNCATE);' > /dev/null
echo "after a checkpoint: $(du -b "$state/queue.db" | cut -f1) bytes ($(( $(du -b "$state/queue.db" | cut -f1) / queued )) bytes per task)"

echo "== resume of $queued unfinished tasks (their tool removed: each run ends at once)"
rm hold
: > daemon.log
t0=$(date +%s%N)
start "" "$work/hold"
t1=$(date +%s%N)
echo "start to serving, reclaim included: $(( (t1 - t0) / 1000000 )) ms"
until [ "$(sqlite3 "$state/queue.db" 'SELECT count(*) FROM tasks' 2>/dev/null || echo 1)" -eq 0 ]; do sleep 0.2; done
t2=$(date +%s%N)
echo "every resumed task run and removed: $(( (t2 - t0) / 1000000 )) ms"
grep -m1 'resuming' daemon.log || true
stop
