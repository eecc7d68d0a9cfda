#!/usr/bin/env bash
# Submissions with 16 concurrent clients (one URL each, journal on), empty
# and with a large history, with the tools running and with them held back
# (the intake alone), and the task listing's latency over that history.
# Prints figures; asserts nothing.
#   BRIMFETCH=path    binary to measure (default: build/brimfetch)
#   BENCH_SUBMITS=n   submissions per run (4000)
#   BENCH_HISTORY=n   history rows for the second run (1000000)
#   BENCH_REPEAT=n    submission runs of each kind (3): on a busy machine
#                     the best of them and their spread say more than one
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${BRIMFETCH:-$root/build/brimfetch}")
submits=${BENCH_SUBMITS:-4000}
history=${BENCH_HISTORY:-1000000}
repeat=${BENCH_REPEAT:-3}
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

start() {
  # A history bound above the rows filled in, so no pruning runs meanwhile.
  printf 'worker:\n    num: 8\ntools:\n    default: /bin/true\nsocket:\n    path: %s/d.sock\nstate:\n    dir: %s\nhistory:\n    max: %s\n' \
    "$work" "$state" "$((history * 2))" > config.yaml
  rm -f "$work/d.sock"
  "$bin" daemon --config config.yaml 2>> daemon.log &
  daemon_pid=$!
  for _ in $(seq 1 4000); do [ -S "$work/d.sock" ] && return; sleep 0.005; done
  echo "daemon did not start" >&2; exit 1
}

# Submissions per second and the p50/p99 latency with 16 clients at once.
submit16() {
  python3 - "$work/d.sock" "$submits" <<'EOP'
import json, socket, sys, threading, time
path, n = sys.argv[1], int(sys.argv[2])
lat, lock = [], threading.Lock()
def one(i):
    body = json.dumps({"url": "https://s.example/%d" % i})
    req = ("POST /submit HTTP/1.1\r\nHost: unix\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
           % (len(body), body)).encode()
    s = socket.socket(socket.AF_UNIX)
    t = time.perf_counter()
    s.connect(path)
    s.sendall(req)
    data = b""
    while True:
        c = s.recv(65536)
        if not c: break
        data += c
    el = time.perf_counter() - t
    s.close()
    assert b" 200 " in data.split(b"\r\n", 1)[0], data
    with lock: lat.append(el)
def client(k):
    for i in range(k, n, 16): one(i)
t0 = time.perf_counter()
ts = [threading.Thread(target=client, args=(k,)) for k in range(16)]
for t in ts: t.start()
for t in ts: t.join()
wall = time.perf_counter() - t0
lat.sort()
p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1e3
print("%9.0f/s  p50 %6.2f ms  p99 %6.2f ms" % (n / wall, p(0.5), p(0.99)))
EOP
}

# Holds every tool back (POST /v1/pause): the submissions then measure the
# intake alone (answer, journal commit, queue), not the machine's spawn rate,
# which bounds them through the queue's back-pressure once it is full.
pause() {
  python3 - "$work/d.sock" <<'EOP'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"POST /v1/pause HTTP/1.1\r\nHost: unix\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
assert b" 200 " in s.recv(4096).split(b"\r\n", 1)[0]
EOP
}

# p50 of GET targets over the socket, in milliseconds.
get_p50() {
  python3 - "$work/d.sock" "$@" <<'EOP'
import socket, statistics, sys, time
path, targets = sys.argv[1], sys.argv[2:]
for target in targets:
    lat = []
    for _ in range(200):
        s = socket.socket(socket.AF_UNIX)
        t = time.perf_counter()
        s.connect(path)
        s.sendall(("GET %s HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n\r\n" % target).encode())
        data = b""
        while True:
            c = s.recv(65536)
            if not c: break
            data += c
        lat.append(time.perf_counter() - t)
        s.close()
        assert b" 200 " in data.split(b"\r\n", 1)[0], data
    print("  GET %-40s p50 %6.2f ms" % (target, statistics.median(lat) * 1e3))
EOP
}

echo "brimfetch $("$bin" --version 2>/dev/null | tail -1)"
# Each run on a journal of its own, so the runs start alike; the paused
# ones first, as a pause outlives a restart and the history below is filled
# into the last journal.
for r in $(seq 1 "$repeat"); do
  rm -rf "$state"
  start
  pause
  printf 'empty history, intake (paused):    '; submit16
  stop
done
for r in $(seq 1 "$repeat"); do
  rm -rf "$state"
  start
  printf 'empty history, tools running:      '; submit16
  stop
done

# The history filled straight into the journal, as a long use would leave it.
# The journal's name follows the configuration file's.
db=$(ls "$state"/*.db | head -n 1)
sqlite3 "$db" <<EOS
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $history)
INSERT INTO history(url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns, attempts, arg_list,
                    priority, started_ns, ended_ns, state, exit_status, signal, reason)
SELECT 'https://h.example/' || i, '/bin/true', '', '$work/output', '', 0, 0, 'uid 0',
       strftime('%s','now') * 1000000000, 1, '', 0, strftime('%s','now') * 1000000000,
       strftime('%s','now') * 1000000000, 3, 0, 0, '' FROM n;
-- Ids come from the tasks table: the next task's id is above every row.
UPDATE sqlite_sequence SET seq = (SELECT max(id) FROM history) WHERE name = 'tasks';
EOS
rows=$(sqlite3 "$db" 'SELECT count(*) FROM history')
for r in $(seq 1 "$repeat"); do
  start
  printf '%s history rows, tools running: ' "$rows"; submit16
  stop
done
for r in $(seq 1 "$repeat"); do
  start
  pause
  printf '%s history rows, intake (paused): ' "$rows"; submit16
  stop
done
# What the tools' starts cost here: a bare spawn loop of the same tool.
python3 - <<'EOP'
import subprocess, time
n = 500
t = time.perf_counter()
for _ in range(n):
    subprocess.run(["/bin/true"])
print("bare spawn loop of /bin/true: %9.0f/s (one at a time)" % (n / (time.perf_counter() - t)))
EOP
start
# Newest first; a part of a URL through the index, one that matches
# nothing, one too short for the index; a state through its index.
get_p50 '/v1/tasks?limit=50' '/v1/tasks?limit=50&before=500000' '/v1/tasks?q=h.example/99999&limit=50' \
  '/v1/tasks?q=nowhere&limit=50' '/v1/tasks?q=77&limit=50' '/v1/tasks?state=failed&limit=50'
stop
