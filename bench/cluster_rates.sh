#!/usr/bin/env bash
# The cost of a start under a cluster's rate (one EVAL per start) against a
# local redis-server on a Unix socket. Prints figures; asserts nothing.
#   BRIMFETCH_BENCH_BIN=path  the microbenchmarks (default: build-bench/brimfetch_bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${BRIMFETCH_BENCH_BIN:-$root/build-bench/brimfetch_bench}")
if ! command -v redis-server >/dev/null; then echo "redis-server is not installed: skipped"; exit 0; fi
work=$(mktemp -d)
redis_pid=""
cleanup() {
  if [ -n "$redis_pid" ]; then kill -TERM "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
redis-server --port 0 --unixsocket "$work/redis.sock" --dir "$work" --save "" --appendonly no \
  --logfile "$work/redis.log" &
redis_pid=$!
for _ in $(seq 1 2000); do [ -S "$work/redis.sock" ] && redis-cli -s "$work/redis.sock" ping >/dev/null 2>&1 && break; sleep 0.005; done
BRIMFETCH_BENCH_REDIS="unix://$work/redis.sock" "$bin" --benchmark_filter='ClusterRate|PacedHandOff' "$@" 2> "$work/bench.log"
