#!/bin/sh
# Writes a help2man include with the global options and each command's own
# help, so the man page lists every command's options as the program prints
# them. The help's NAME block is left out: the section heading and the
# summary line below it say the same once.
# Usage: commands.sh BINARY OUTPUT
set -eu
bin=$1
out=$2
# Backslashes and line-leading control characters are literal text.
roff() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/" -e 's/-/\\-/g'; }
# The help without its leading "NAME:" block (the heading, the name line and
# the blank line after it).
body() { sed -e '1{/^NAME:$/{N;N;d}}'; }
summary() { sed -n '2s/^ *[^ ]* *[^ ]* - //p'; }
{
  echo "[COMMAND OPTIONS]"
  echo ".SS \"brimfetch\""
  echo "Global options, given before the command:"
  echo ".nf"
  "$bin" --help 2>/dev/null | sed -n '/^GLOBAL OPTIONS:$/,$p' | roff
  echo ".fi"
  for cmd in run daemon submit config status tasks cancel retry pause resume jobs watch notify completion; do
    help=$("$bin" "$cmd" --help 2>/dev/null)
    echo ".SS \"brimfetch $cmd\""
    printf '%s\n' "$help" | summary | roff
    echo ".PP"
    echo ".nf"
    printf '%s\n' "$help" | body | roff
    echo ".fi"
  done
} >"$out.tmp"
mv "$out.tmp" "$out"
