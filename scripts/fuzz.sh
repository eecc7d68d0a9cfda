#!/usr/bin/env bash
# Runs each fuzz target for a bounded time: fuzz.sh BUILD_DIR SECONDS ARTIFACTS TARGET...
# Each works on a temporary copy of fuzz/corpus/<target>; every target runs
# even after one fails, and the status tells whether any did. Targets run
# FUZZ_JOBS at a time (default: one per core), each a single process.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$1 seconds=$2 artifacts=$3
shift 3
jobs=${FUZZ_JOBS:-$(nproc)}
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fuzz_one() {
  local target=$1 corpus="$work/$1" max_len=4096
  mkdir -p "$corpus"
  cp -r "fuzz/corpus/$target/." "$corpus/"
  # The line reader's limit is 64 KiB a line: its inputs must be able to pass it.
  [ "$target" = lines ] && max_len=140000
  "$build/${target}_fuzz" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$artifacts/${target}-" 2>"$work/$target.log"
  echo $? >"$work/$target.status"
}

running=0
for target in "$@"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "fuzz: $target for ${seconds}s" >&2
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

failed=()
for target in "$@"; do
  if [ "$(cat "$work/$target.status" 2>/dev/null)" != 0 ]; then
    failed+=("$target")
    tail -n 60 "$work/$target.log" >&2
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/$target.log" | \
    sed "s/^/fuzz: $target /" >&2
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
