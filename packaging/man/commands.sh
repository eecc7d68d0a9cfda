#!/bin/sh
# Writes a help2man include with each command's own help, so the man page
# lists every command's options as the program prints them.
# Usage: commands.sh BINARY OUTPUT
set -eu
bin=$1
out=$2
{
  echo "[COMMAND OPTIONS]"
  for cmd in run daemon submit; do
    echo ".SS \"brimfetch $cmd\""
    echo ".nf"
    # Backslashes and line-leading control characters are literal text.
    "$bin" help "$cmd" 2>/dev/null | sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/" -e 's/-/\\-/g'
    echo ".fi"
  done
} >"$out.tmp"
mv "$out.tmp" "$out"
