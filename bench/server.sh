#!/usr/bin/env bash
# The submission server under load, beside nginx serving a two-byte file on
# a Unix socket, driven by the same generator (bench/load/http_load.cpp).
# Prints figures with their targets; asserts nothing.
#   BRIMFETCH=path  binary to measure (default: build-bench/brimfetch)
#   HTTP_LOAD=path  load generator (default: build-bench/http_load)
#   BENCH_REQUESTS=n  requests per /health run (200000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BRIMFETCH:-$root/build-bench/brimfetch}
load=${HTTP_LOAD:-$root/build-bench/http_load}
requests=${BENCH_REQUESTS:-200000}
bin=$(realpath "$bin") load=$(realpath "$load")
work=$(mktemp -d)
daemon_pid="" nginx_pid="" idle_pid=""
stop() {
  for p in $idle_pid $nginx_pid $daemon_pid; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
trap 'stop; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/output" "$work/www"
export HOME="$work/home"
cd "$work"

# The daemon with a trivial tool.
cat > config.yaml <<EOC
worker:
    num: 4
tools:
    default: /bin/true
socket:
    path: $work/d.sock
EOC
"$bin" daemon --config config.yaml 2> daemon.log &
daemon_pid=$!

# nginx, one worker process like the daemon's one io thread.
printf ok > www/health
cat > nginx.conf <<EOC
worker_processes 1;
daemon off;
user root;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000000;
    default_type text/plain;
    client_body_temp_path $work/nginx-body;
    proxy_temp_path $work/nginx-proxy;
    fastcgi_temp_path $work/nginx-fastcgi;
    uwsgi_temp_path $work/nginx-uwsgi;
    scgi_temp_path $work/nginx-scgi;
    server {
        listen unix:$work/nginx.sock;
        root $work/www;
    }
}
EOC
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!

for s in d.sock nginx.sock; do
  for _ in $(seq 100); do [ -S "$s" ] && break; sleep 0.05; done
done

echo "brimfetch: $("$bin" --version 2>/dev/null)   nginx: $(nginx -v 2>&1 | sed 's/.*: //')"
echo "machine: $(nproc) cores, $(uname -r)"
echo

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
echo "== 1. GET /health, keep-alive, $requests requests per run"
for c in 4 64; do
  b=$("$load" d.sock "$c" "$requests")
  n=$("$load" nginx.sock "$c" "$requests")
  printf '   %2d connections  brimfetch %8s req/s p50 %4s us p99 %5s us   nginx %8s req/s p50 %4s us p99 %5s us   ratio %s (target >= 0.5)\n' \
    "$c" "$(echo "$b" | field rps)" "$(echo "$b" | field p50_us)" "$(echo "$b" | field p99_us)" \
    "$(echo "$n" | field rps)" "$(echo "$n" | field p50_us)" "$(echo "$n" | field p99_us)" \
    "$(python3 -c "print(f'{$(echo "$b" | field rps)/$(echo "$n" | field rps):.2f}')")"
done

echo "== 2. POST /submit of one URL (tool /bin/true), 1 connection, 2000 requests"
s=$("$load" d.sock 1 2000 POST /submit '{"file":"","tool":"","url":"https://media.example/item/1"}')
echo "   p50 $(echo "$s" | field p50_us) us   p99 $(echo "$s" | field p99_us) us   (target p50 <= 1000 us)"

echo "== 3. brimfetch submit URL, end to end, beside curl posting the same body and /bin/true"
hyperfine -N --warmup 20 --runs 300 --export-json submit.json \
  "$bin submit --config config.yaml https://media.example/item/2" \
  "curl -s --unix-socket d.sock -H Content-Type:application/json -d {\"url\":\"https://media.example/item/3\"} http://unix/submit" \
  "/bin/true" >/dev/null 2>&1
python3 - <<'EOP'
import json
r = json.load(open('submit.json'))['results']
for name, x in zip(("brimfetch submit", "curl", "/bin/true"), r):
    print(f"   {name:17} median {x['median']*1000:6.2f} ms   mean {x['mean']*1000:6.2f} ms")
print(f"   (target: brimfetch submit median <= 3 ms; submit / true = {r[0]['median']/r[2]['median']:.2f})")
EOP

echo "== 4. 10,000 idle keep-alive connections"
status() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$daemon_pid/status"; }
echo "   before: RSS $(status VmRSS) kB, threads $(status Threads)"
mkfifo hold
"$load" d.sock 10000 --idle < hold > idle.out &
idle_pid=$!
exec 3> hold
for _ in $(seq 600); do grep -q idle idle.out 2>/dev/null && break; sleep 0.1; done
echo "   with $(cat idle.out): RSS $(status VmRSS) kB, threads $(status Threads)   (targets <= 65536 kB, <= 64)"
h=$("$load" d.sock 1 1000)
echo "   /health meanwhile: p50 $(echo "$h" | field p50_us) us, p99 $(echo "$h" | field p99_us) us, errors $(echo "$h" | field errors)"
exec 3>&-
wait "$idle_pid" 2>/dev/null || true
idle_pid=""
