#!/usr/bin/env bash
# The shared queue on Redis against the local journal, and four daemons
# sharing one stream. Prints figures with their targets; asserts nothing.
#   BRIMFETCH=path  binary to measure (default: build-bench/brimfetch)
#   BENCH_TASKS=n   tasks per run (2000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${BRIMFETCH:-$root/build-bench/brimfetch}")
tasks=${BENCH_TASKS:-2000}
work=$(mktemp -d)
pids=()
redis_pid=""
stop_daemons() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_daemons
  if [ -n "$redis_pid" ]; then kill -TERM "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
if ! command -v redis-server >/dev/null; then echo "redis-server is not installed: skipped"; exit 0; fi
mkdir -p "$work/home"
export HOME="$work/home"
cd "$work"

redis-server --port 0 --unixsocket "$work/redis.sock" --dir "$work" --save "" --appendonly no \
  --logfile "$work/redis.log" &
redis_pid=$!
for _ in $(seq 1 2000); do [ -S "$work/redis.sock" ] && redis-cli -s "$work/redis.sock" ping >/dev/null 2>&1 && break; sleep 0.005; done
rcli() { redis-cli -s "$work/redis.sock" "$@"; }

# A tool that records when it started (ns) and ends at once.
mkdir -p bin
cat > bin/stamp <<'EOT'
#!/bin/sh
date +%s%N >> "$STAMPS"
EOT
chmod +x bin/stamp
export PATH="$work/bin:$PATH"

# $1: name; $2: tool; $3: extra configuration.
start() {
  mkdir -p "$work/$1/output"
  printf 'worker:\n    num: 4\ntools:\n    default: %s\nsocket:\n    path: %s/%s.sock\nstate:\n    dir: %s/%s/state\n%b' \
    "$2" "$work" "$1" "$work" "$1" "$3" > "$work/$1/config.yaml"
  (cd "$work/$1" && STAMPS="$work/$1/stamps" exec "$bin" daemon --config config.yaml 2>> daemon.log) &
  pids+=($!)
  for _ in $(seq 1 2000); do [ -S "$work/$1.sock" ] && return; sleep 0.005; done
  echo "daemon $1 did not start" >&2; exit 1
}
queue() { printf 'queue:\n    redis: unix://%s/redis.sock\n    consumer: %s\n' "$work" "$1"; }

seq 1 "$tasks" | sed 's|^|https://b.example/|' > urls.txt

# Submits urls.txt to daemon $1 and waits until daemons $2... have finished
# $tasks tasks between them; prints the seconds taken.
run_all() {
  python3 - "$work" "$tasks" "$@" <<'EOP'
import socket, sys, time, json, re
work, n, first, names = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
def call(name, method, target, body=""):
    s = socket.socket(socket.AF_UNIX); s.connect("%s/%s.sock" % (work, name))
    s.sendall(("%s %s HTTP/1.1\r\nHost: unix\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
               % (method, target, len(body), body)).encode())
    data = b""
    while True:
        c = s.recv(65536)
        if not c: break
        data += c
    s.close(); return data.decode(errors="replace")
def finished(name):
    m = call(name, "GET", "/metrics")
    return sum(int(float(v)) for v in re.findall(r'^brimfetch_tasks_finished_total\{[^}]*\} (\S+)$', m, re.M))
t = time.perf_counter()
r = call(first, "POST", "/submit", json.dumps({"file": work + "/urls.txt"}))
assert " 200 " in r.split("\r\n", 1)[0], r
while sum(finished(x) for x in names) < n: time.sleep(0.005)
el = time.perf_counter() - t
print("%.3f %s" % (el, " ".join(str(finished(x)) for x in names)))
EOP
}

echo "== one daemon, $tasks URLs of a trivial tool (/bin/true), 4 workers: local journal against Redis (target <= 1.3x)"
start local /bin/true ""
local_s=$(run_all local local | cut -d' ' -f1)
stop_daemons
rcli config resetstat >/dev/null
start one /bin/true "$(queue one)"
redis_s=$(run_all one one | cut -d' ' -f1)
stop_daemons
calls=$(rcli info commandstats | sed -n 's/^cmdstat_\([a-z|]*\):calls=\([0-9]*\).*/\1 \2/p')
printf 'local journal  %.3f s\nredis stream   %.3f s\nratio          %s\n' "$local_s" "$redis_s" \
  "$(python3 -c "print(f'{$redis_s/$local_s:.2f}x')")"
echo "redis commands per task (INFO commandstats over the run):"
echo "$calls" | python3 -c "
import sys
n = $tasks
rows = [l.split() for l in sys.stdin if l.strip()]
total = 0
for name, c in rows:
    total += int(c)
    print(f'  {name:12} {int(c)/n:6.2f}')
print(f'  {\"total\":12} {total/n:6.2f}')
"

# Redis commands per task over a run, from INFO commandstats.
per_task() {
  rcli info commandstats | sed -n 's/^cmdstat_\([a-z|]*\):calls=\([0-9]*\).*/\1 \2/p' | python3 -c "
import sys
n = $tasks
rows = [l.split() for l in sys.stdin if l.strip()]
total = 0
for name, c in rows:
    total += int(c)
    print(f'  {name:12} {int(c)/n:6.2f}')
print(f'  {\"total\":12} {total/n:6.2f}')
"
}

echo "== four daemons sharing one stream, $tasks URLs submitted to one (target: >= 0.9x one daemon's local rate)"
rcli flushall >/dev/null
rcli config resetstat >/dev/null
for d in d1 d2 d3 d4; do start "$d" /bin/true "$(queue "$d")"; done
read -r secs a b c d < <(run_all d1 d1 d2 d3 d4)
stop_daemons
python3 -c "
xs = [$a, $b, $c, $d]
print(f'tasks per daemon: {xs}  min {min(xs)}  max {max(xs)}  ({$secs:.3f} s, {$tasks/$secs:.0f} tasks/s,'
      f' {($tasks/$secs)/($tasks/$local_s):.2f}x one daemon on its local journal at {$tasks/$local_s:.0f} tasks/s)')"
echo "redis commands per task (records, history and events on; no rate):"
per_task

echo "== the same with a cluster-wide rate on every site (rate: 1000/1s with a burst of 100000, so that every start asks the shared bucket)"
rcli flushall >/dev/null
rcli config resetstat >/dev/null
for d in d1 d2 d3 d4; do start "$d" /bin/true "$(queue "$d")\nrate: \"1000/1s\"\nburst: 100000\n"; done
read -r secs a b c d < <(run_all d1 d1 d2 d3 d4)
stop_daemons
python3 -c "
xs = [$a, $b, $c, $d]
print(f'tasks per daemon: {xs}  ({$secs:.3f} s, {$tasks/$secs:.0f} tasks/s)')"
echo "redis commands per task:"
per_task

echo "== added latency from submission to start (idle daemon, 200 single-URL submissions, one at a time)"
latency() {
  python3 - "$work" "$1" <<'EOP'
import socket, sys, time, json, os
work, name = sys.argv[1], sys.argv[2]
stamps = "%s/%s/stamps" % (work, name)
lat = []
for i in range(200):
    before = len(open(stamps).read().split()) if os.path.exists(stamps) else 0
    s = socket.socket(socket.AF_UNIX); s.connect("%s/%s.sock" % (work, name))
    body = json.dumps({"url": "https://l.example/%d" % i})
    t = time.time_ns()
    s.sendall(("POST /submit HTTP/1.1\r\nHost: unix\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)).encode())
    while s.recv(65536): pass
    s.close()
    while True:
        xs = open(stamps).read().split() if os.path.exists(stamps) else []
        if len(xs) > before: break
        time.sleep(0.0002)
    lat.append((int(xs[-1]) - t) / 1e6)
lat.sort()
print("p50 %.2f ms  p99 %.2f ms" % (lat[len(lat)//2], lat[int(len(lat)*0.99)]))
EOP
}
start llocal stamp ""
printf 'local journal: '; latency llocal
stop_daemons
start s1 stamp "$(queue s1)"
printf 'redis stream:  '; latency s1
stop_daemons
