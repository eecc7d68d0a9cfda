# Set-up shared by the bench scripts (sourced): the binary to measure, a
# scratch folder as working folder and HOME, the trivial tool, and helpers.
#   BRIMFETCH=path  binary to measure (default: build-bench/brimfetch)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$(realpath "${BRIMFETCH:-$root/build-bench/brimfetch}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir out home
export HOME="$work/home"

# The trivial tool: exits 0 at once.
tool=/bin/true

median() { python3 -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1])/float(sys.argv[2]):.3f}")' "$1" "$2"; }
# Wall time of a command in milliseconds, its output discarded.
ms() {
  local s e
  s=$(date +%s%N)
  "$@" >/dev/null 2>&1
  e=$(date +%s%N)
  python3 -c "print(($e - $s) / 1e6)"
}
