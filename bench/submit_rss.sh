#!/usr/bin/env bash
# The daemon's peak memory while the owner submits one long file of URLs.
# Prints the answer, the time it took and the daemon's VmHWM; asserts nothing.
#   BRIMFETCH=path   binary to measure (default: build/brimfetch)
#   BENCH_URLS=n     lines in the file (1000000, the most a file may hold)
#   BENCH_JOURNAL=0  keep the tasks in memory instead of the journal
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${BRIMFETCH:-$root/build/brimfetch}")
urls=${BENCH_URLS:-1000000}
journal=$([ "${BENCH_JOURNAL:-1}" = 0 ] && echo false || echo true)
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

awk -v n="$urls" 'BEGIN { for (i = 0; i < n; i++) printf "https://rss.example/watch?v=%012d\n", i }' > urls.txt
# A tool that is not installed: each task ends at once, without a child, so
# the figure is the daemon's own.
printf 'worker:\n    num: 4\ntools:\n    default: not-installed\nsocket:\n    path: %s/d.sock\nstate:\n    dir: %s/state\njournal: %s\n' \
  "$work" "$work" "$journal" > config.yaml
"$bin" daemon --config config.yaml 2> /dev/null &
daemon_pid=$!
for _ in $(seq 1 2000); do [ -S "$work/d.sock" ] && break; sleep 0.005; done
[ -S "$work/d.sock" ] || { echo "daemon did not start" >&2; exit 1; }
before=$(awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status")

python3 - "$work/d.sock" "$work/urls.txt" <<'EOP'
import json, socket, sys, time
path, file = sys.argv[1], sys.argv[2]
body = json.dumps({"file": file})
s = socket.socket(socket.AF_UNIX)
s.connect(path)
t = time.perf_counter()
s.sendall(("POST /submit HTTP/1.1\r\nHost: unix\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
           % (len(body), body)).encode())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print("answer:", data.split(b"\r\n\r\n", 1)[-1].decode().strip(), "after %.1f s" % (time.perf_counter() - t))
EOP
after=$(awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status")
echo "urls=$urls journal=$journal VmHWM before=${before} kB after=${after} kB ($((after / 1024)) MiB)"
