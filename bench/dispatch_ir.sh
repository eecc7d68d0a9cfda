#!/usr/bin/env bash
# Instruction counts (callgrind) of two brimfetch binaries side by side: the
# run command's dispatch of a batch, a run of one URL and two start-ups.
# Counts, unlike wall times, hold still on a busy machine. Counts the
# brimfetch process only (its threads, not the tools it starts). Asserts
# nothing.
#   bench/dispatch_ir.sh BASE_BINARY NEW_BINARY [URLS (300)]
set -euo pipefail
base=$(realpath "$1") new=$(realpath "$2") n=${3:-300}
BRIMFETCH=$new source "$(dirname "$0")/common.sh"
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; }

printf 'tools:\n    default: %s\n' "$tool" > config.yaml
seq 1 "$n" | sed 's|^|https://media.example/item/|' > urls.txt

# The smallest of three counts: thread interleaving moves them a little.
ir() {
  local best=
  for _ in 1 2 3; do
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>&1 || true
    local c
    c=$(sed -n 's/^summary: //p' "$work/cg.out")
    if [ -z "$best" ] || [ "$c" -lt "$best" ]; then best=$c; fi
  done
  echo "$best"
}
row() { # name, arguments...
  local b w
  b=$(ir "$base" "${@:2}")
  w=$(ir "$new" "${@:2}")
  printf '%-34s %14s %14s   %s\n' "$1" "$b" "$w" "$(ratio "$w" "$b")"
}
printf '%-34s %14s %14s   %s\n' figure base new new/base
row "run dispatch, $n URLs, 3 workers" run --config config.yaml -i urls.txt -w 3 -o out
row "run of one URL" run --config config.yaml -o out https://media.example/one
row "start-up, --help" --help
row "start-up, config check" config check --config config.yaml
