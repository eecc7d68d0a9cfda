#!/usr/bin/env bash
# What the size of the domain map costs a batch: the same 2,000 URLs with the
# trivial tool, under a configuration of 1 mapping and one of 10,000 (no URL
# matches one, so every suffix of every host is looked up). Prints figures
# with their target; it asserts nothing.
#   BRIMFETCH=path  binary to measure (default: build-bench/brimfetch)
#   BENCH_REPS=n    alternating repetitions (5)
#   BENCH_MAPS=n    mappings of the large configuration (10000)
set -euo pipefail
reps=${BENCH_REPS:-5}
maps=${BENCH_MAPS:-10000}
source "$(dirname "$0")/common.sh"

mapconfig() { # count
  printf 'tools:\n    default: %s\n    map:\n' "$tool"
  seq 1 "$1" | sed "s|.*|        - domain: site&.example\n          tool: $tool|"
}
mapconfig 1 > one.yaml
mapconfig "$maps" > many.yaml
seq 1 2000 | sed 's|^|https://www.media.example/item/|' > urls.txt

one=() many=()
for ((i = 0; i < reps; i++)); do
  one+=("$(ms "$bin" run --config one.yaml -i urls.txt -w 3 -o out)")
  many+=("$(ms "$bin" run --config many.yaml -i urls.txt -w 3 -o out)")
done
m1=$(median "${one[@]}") mn=$(median "${many[@]}")
echo "== domain map size: 2000 URLs, 3 workers, tool $tool"
printf '   1 mapping %8.1f ms   %d mappings %8.1f ms   (medians of %d)\n' "$m1" "$maps" "$mn" "$reps"
echo "   $maps / 1 = $(ratio "$mn" "$m1")   (target <= 1.05)"
