#!/usr/bin/env bash
# Side-by-side measurements of brimfetch against the plain tools it stands in
# for. Prints figures with their targets; it asserts nothing.
#   BRIMFETCH=path  binary to measure (default: build-bench/brimfetch)
#   BENCH_REPS=n    alternating repetitions of the dispatch comparison (5)
#   BENCH_BIG=n     lines of the large batch for the memory figure (1000000)
set -euo pipefail
reps=${BENCH_REPS:-5}
big=${BENCH_BIG:-1000000}
source "$(dirname "$0")/common.sh"

printf 'tools:\n    default: %s\n' "$tool" > config.yaml
urls() { seq 1 "$1" | sed 's|^|https://media.example/item/|'; }
urls 2000 > urls-2000.txt
urls 1000 > urls-1000.txt

echo "brimfetch: $("$bin" --version 2>/dev/null)"
echo "machine: $(nproc) cores, $(uname -r)"
echo

echo "== 1. batch dispatch: 2000 URLs, 3 workers, tool $tool"
b=() x=() p=()
for ((i = 0; i < reps; i++)); do
  b+=("$(ms "$bin" run --config config.yaml -i urls-2000.txt -w 3 -o out)")
  x+=("$(ms sh -c "xargs -P 3 -n 1 $tool < urls-2000.txt")")
  # parallel is slow enough that fewer runs keep the script short.
  if ((i < 3)); then p+=("$(ms sh -c "parallel -j3 $tool < urls-2000.txt")"); fi
done
mb=$(median "${b[@]}") mx=$(median "${x[@]}") mp=$(median "${p[@]}")
printf '   brimfetch %8.1f ms   xargs -P3 %8.1f ms   parallel -j3 %8.1f ms   (medians)\n' "$mb" "$mx" "$mp"
echo "   brimfetch / xargs    = $(ratio "$mb" "$mx")   (target <= 1.05)"
echo "   brimfetch / parallel = $(ratio "$mb" "$mp")   (target: well below 1)"
echo

echo "== 2. start-up (hyperfine medians)"
hf() { # name, command...
  hyperfine -N --warmup 20 --runs "${HF_RUNS:-300}" --export-json "$work/$1.json" "${@:2}" >/dev/null 2>&1
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"]*1000)' "$work/$1.json"
}
v=$(hf version "$bin --version")
r=$(hf run "$bin run --config $work/config.yaml -o $work/out --tool $tool https://media.example/one")
d=$(hf direct "$tool https://media.example/one")
printf '   brimfetch --version        %7.3f ms   (target <= 2 ms)\n' "$v"
printf '   brimfetch run (one URL)    %7.3f ms\n' "$r"
printf '   %s URL directly     %7.3f ms\n' "$tool" "$d"
echo "   run / direct = $(ratio "$r" "$d")   (target <= 1.5)"
echo

echo "== 3. memory: peak RSS of a batch (3 workers)"
urls "$big" > urls-big.txt
rss() { /usr/bin/time -f %M "$bin" run --config config.yaml -i "$1" -w 3 -o out 2>&1 >/dev/null | tail -n 1; }
small=$(rss urls-1000.txt)
start=$(date +%s)
large=$(rss urls-big.txt)
secs=$(( $(date +%s) - start ))
printf '   1,000 lines: %6d KiB   %d lines: %6d KiB   (%d s)   (target: flat)\n' "$small" "$big" "$large" "$secs"
echo

echo "== 4. cost of the domain map"
BRIMFETCH="$bin" bash "$root/bench/mappings.sh" | tail -n +2
