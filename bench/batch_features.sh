#!/usr/bin/env bash
# What the optional features cost when they do nothing: the run command's
# dispatch of a batch plain, with pacing set that never binds (a rate with
# the whole batch as burst, a timeout, min_free), and with a notify target
# that no event reaches, one binary, side by side: callgrind's instruction
# counts of the brimfetch process (steady on a busy machine) and the median
# wall time of a few alternating runs. Asserts nothing.
#   bench/batch_features.sh [URLS (2000)] [ROUNDS (3)]
#   BRIMFETCH=path  binary to measure (default: build-bench/brimfetch)
set -euo pipefail
n=${1:-2000} rounds=${2:-3}
source "$(dirname "$0")/common.sh"

printf 'tools:\n    default: %s\n' "$tool" > plain.yaml
# One site, so every start meets the rate, which never holds one back.
cat > paced.yaml <<YAML
tools:
    default: $tool
rate: "100000/1h"
burst: $n
timeout: 1h
min_free: 1MiB
YAML
# Every task succeeds, so a target told of failures hears nothing.
cat > notified.yaml <<YAML
tools:
    default: $tool
notify:
    - on: [failed]
      command: [/bin/true]
YAML
seq 1 "$n" | sed 's|^|https://media.example/item/|' > urls.txt
configs=(plain paced notified)

echo "brimfetch: $("$bin" --version 2>/dev/null)"
echo "machine: $(nproc) cores, $(uname -r); $n URLs, 3 workers"
printf '%-26s' figure; for c in "${configs[@]}"; do printf ' %14s' "$c"; done; printf '   %s\n' "paced/plain notified/plain"
if command -v valgrind >/dev/null; then
  ir=()
  for c in "${configs[@]}"; do
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$bin" run --config "$c.yaml" -i urls.txt -w 3 -o out \
      >/dev/null 2>&1 || true
    ir+=("$(sed -n 's/^summary: //p' "$work/cg.out")")
  done
  printf '%-26s' instructions; for v in "${ir[@]}"; do printf ' %14s' "$v"; done
  printf '   %s %s\n' "$(ratio "${ir[1]}" "${ir[0]}")" "$(ratio "${ir[2]}" "${ir[0]}")"
fi
declare -A times
for _ in $(seq 1 "$rounds"); do
  for c in "${configs[@]}"; do times[$c]+="$(ms "$bin" run --config "$c.yaml" -i urls.txt -w 3 -o out) "; done
done
med=()
for c in "${configs[@]}"; do med+=("$(median ${times[$c]})"); done
printf '%-26s' "wall ms (median of $rounds)"; for v in "${med[@]}"; do printf ' %14s' "$v"; done
printf '   %s %s\n' "$(ratio "${med[1]}" "${med[0]}")" "$(ratio "${med[2]}" "${med[0]}")"
