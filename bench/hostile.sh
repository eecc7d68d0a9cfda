#!/usr/bin/env bash
# /health latency, threads, memory and descriptors of the daemon under
# hostile local clients (bench/hostile.py). Prints figures; asserts nothing.
#   BRIMFETCH=path  binary to measure (default: build-bench/brimfetch)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$root/bench/hostile.py" "${BRIMFETCH:-$root/build-bench/brimfetch}"
