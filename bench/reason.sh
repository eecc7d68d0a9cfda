#!/usr/bin/env bash
# Cost of keeping the tool's standard error for the failure reason: a
# 2,000-URL batch with the trivial tool, this binary against a binary built
# without the reason pipe, alternating runs side by side. Asserts nothing.
#   BRIMFETCH=path  binary with the reason pipe (default: build-bench/brimfetch)
#   BASE=path       binary to compare against (required)
#   BENCH_REPS=n    alternating repetitions (default 9)
set -euo pipefail
reps=${BENCH_REPS:-9}
base=$(realpath "${BASE:?BASE=path of the binary to compare against}")
source "$(dirname "$0")/common.sh"

printf 'tools:\n    default: %s\n' "$tool" > config.yaml
seq 1 2000 | sed 's|^|https://media.example/item/|' > urls.txt

echo "== failure-reason pipe: 2000 URLs, 3 workers, tool $tool, $reps alternating runs"
n=() o=()
for ((i = 0; i < reps; i++)); do
  n+=("$(ms "$bin" run --config config.yaml -i urls.txt -w 3 -o out)")
  o+=("$(ms "$base" run --config config.yaml -i urls.txt -w 3 -o out)")
done
mn=$(median "${n[@]}") mo=$(median "${o[@]}")
printf '   with pipe %8.1f ms   without %8.1f ms   (medians)\n' "$mn" "$mo"
echo "   with / without = $(ratio "$mn" "$mo")   (target <= 1.05)"
