#!/usr/bin/env bash
# What an idle daemon costs, and how late its cron firings start their tool.
# Prints figures; asserts nothing.
#   bench/daemon_idle.sh [SECONDS] [MINUTES]
#     SECONDS  idle window for the context-switch count (default 60)
#     MINUTES  minute boundaries to time a "* * * * *" job over (default 3; 0 skips)
#   BRIMFETCH=path  binary to measure (default: build/brimfetch)
#   BENCH_PACING=1  the file also sets a rate, a timeout, min_free and a window
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BRIMFETCH:-$root/build/brimfetch}
idle=${1:-60}
minutes=${2:-3}
work=$(mktemp -d)
pid=""
stop_daemon() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
trap 'stop_daemon; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/out" "$work/home" "$work/stamps"
export HOME="$work/home" PATH="$work/bin:$PATH"

# The tool notes when it started (ns since the epoch), so the figure covers
# firing -> enqueue -> worker -> fork/exec of the tool and its shell.
cat > "$work/bin/stamp" <<'EOF'
#!/bin/bash
if [ -n "${EPOCHREALTIME:-}" ]; then t=${EPOCHREALTIME//[.,]/}000; else t=$(date +%s%N); fi
echo "$t" > "$STAMPS/$t"
EOF
chmod +x "$work/bin/stamp"
export STAMPS="$work/stamps"

config() {  # config FILE SCHEDULE
  cat > "$1" <<EOF
worker:
    num: 3
socket:
    path: $work/d.sock
jobs:
    - occurrence: "$2"
      input:
          url: https://media.example/item
      output:
          folder: $work/out
      download:
          tool: stamp
EOF
  if [ -n "${BENCH_PACING:-}" ]; then
    printf 'rate: "10/1m"\ntimeout: 2h\nmin_free: 1MiB\nwindow: "00:00-24:00"\n' >> "$1"
  fi
}

# Sum of voluntary and involuntary context switches over every thread.
ctxsw() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

echo "brimfetch: $("$bin" --version 2>/dev/null)"
echo "machine: $(nproc) cores, $(uname -r)"
echo

echo "== 1. idle: one job \"@hourly\", 3 workers, ${idle} s"
config "$work/idle.yaml" "@hourly"
"$bin" daemon --config "$work/idle.yaml" 2>"$work/idle.log" &
pid=$!
sleep 2  # let it finish starting
min_now=$(date +%-M)
before=$(ctxsw "$pid")
sleep "$idle"
after=$(ctxsw "$pid")
echo "   RSS $(awk '/^VmRSS:/ { print $2, $3 }' /proc/$pid/status), threads $(ls /proc/$pid/task | wc -l)"
echo "   context switches: $before before, $after after, growth $((after - before))"
if (( min_now * 60 + idle + 2 >= 3600 )); then echo "   (the window may have crossed an hourly firing)"; fi
stop_daemon

if (( minutes > 0 )); then
  echo
  echo "== 2. lateness: one job \"* * * * *\", ${minutes} firings"
  config "$work/late.yaml" "* * * * *"
  "$bin" daemon --config "$work/late.yaml" 2>"$work/late.log" &
  pid=$!
  # Wait for the stamps; a bench may poll.
  deadline=$(( $(date +%s) + minutes * 60 + 90 ))
  while (( $(ls "$work/stamps" | wc -l) < minutes )) && (( $(date +%s) < deadline )); do sleep 1; done
  stop_daemon
  ls "$work/stamps" | sort -n | head -n "$minutes" | python3 -c '
import statistics, sys
offs = [(int(l) % 60_000_000_000) / 1e6 for l in sys.stdin if l.strip()]
if not offs:
    print("   no firing recorded"); sys.exit()
print("   start of the tool past second 0 (ms):", " ".join(f"{o:.2f}" for o in offs))
print(f"   median {statistics.median(offs):.2f} ms")
'
fi
