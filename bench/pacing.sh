#!/usr/bin/env bash
# What pacing costs when it does not bind: the run command's dispatch of a
# batch with a rate, a timeout and min_free set (none of which holds a task
# back) beside the same batch without them, one binary, side by side:
# callgrind's instruction counts of the brimfetch process (steady on a busy
# machine) and the median wall time of a few alternating runs. Asserts nothing.
#   bench/pacing.sh [URLS (2000)] [ROUNDS (3)]
#   BRIMFETCH=path  binary to measure (default: build-bench/brimfetch)
set -euo pipefail
n=${1:-2000} rounds=${2:-3}
source "$(dirname "$0")/common.sh"

printf 'tools:\n    default: %s\n' "$tool" > plain.yaml
# One site, so every start meets the rate: 100000 an hour with a burst of
# the whole batch never waits.
cat > paced.yaml <<YAML
tools:
    default: $tool
rate: "100000/1h"
burst: $n
timeout: 1h
min_free: 1MiB
YAML
seq 1 "$n" | sed 's|^|https://media.example/item/|' > urls.txt

echo "brimfetch: $("$bin" --version 2>/dev/null)"
echo "machine: $(nproc) cores, $(uname -r); $n URLs, 3 workers"
if command -v valgrind >/dev/null; then
  ir() {
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$bin" run --config "$1" -i urls.txt -w 3 -o out \
      >/dev/null 2>&1 || true
    sed -n 's/^summary: //p' "$work/cg.out"
  }
  a=$(ir plain.yaml) b=$(ir paced.yaml)
  printf '%-28s %14s %14s   %s\n' "instructions" "$a" "$b" "$(ratio "$b" "$a")"
fi
plain=() paced=()
for _ in $(seq 1 "$rounds"); do
  plain+=("$(ms "$bin" run --config plain.yaml -i urls.txt -w 3 -o out)")
  paced+=("$(ms "$bin" run --config paced.yaml -i urls.txt -w 3 -o out)")
done
a=$(median "${plain[@]}") b=$(median "${paced[@]}")
printf '%-28s %14s %14s   %s\n' "wall ms (median of $rounds)" "$a" "$b" "$(ratio "$b" "$a")"
