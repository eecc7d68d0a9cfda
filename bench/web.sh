#!/usr/bin/env bash
# The daemon's page in a headless Chromium (bench/web.py): the weight of its
# files, the time to a complete queue view with 1,000 tasks in the history,
# and the delay from a task's start to its row on the page (p50, p99).
# Prints figures; asserts nothing. Needs chromium, chromium-driver and
# python3-selenium (scripts/deps.sh).
#   BRIMFETCH=path     binary to measure (default: build-bench/brimfetch, else build/brimfetch)
#   BENCH_LOADS=n      page loads timed (10)
#   BENCH_TASKS=n      tasks whose start is timed (100)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${BRIMFETCH:-$root/build-bench/brimfetch}
[ -x "$bin" ] || bin=$root/build/brimfetch
# Debian's selenium belongs to the system's python.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" "$root/bench/web.py" "$(realpath "$bin")" "${BENCH_LOADS:-10}" "${BENCH_TASKS:-100}"
