#!/usr/bin/env bash
# Checks a brimfetch .deb as a new user would meet it: unpacked into a
# scratch root, the binary runs, the completions and the man page work, the
# systemd units verify, the control data is right and lintian reports no
# error. With BRIMFETCH_DEB_INSTALL=1 (CI, as root on a throwaway machine)
# the package is also installed with dpkg -i, checked and removed again.
set -euo pipefail

deb=$(realpath "$1")
version=$(dpkg-deb --field "$deb" Version)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "test-deb: $*" >&2; exit 1; }
has() { grep -qF -- "$2" <<<"$1" || fail "$3: no \"$2\" in: $1"; }

echo "== control"
control=$(dpkg-deb --info "$deb")
has "$control" "Recommends: yt-dlp, wget, bash-completion" "control"
for dep in adduser libc6 libstdc++6 libyaml-cpp; do has "$control" "$dep" "Depends"; done
mkdir "$root/DEBIAN"
dpkg-deb --control "$deb" "$root/DEBIAN"
has "$(cat "$root/DEBIAN/conffiles")" "/etc/brimfetch/config.yaml" "conffiles"
has "$(cat "$root/DEBIAN/postinst")" "adduser --system" "postinst"

echo "== files"
dpkg -x "$deb" "$root"
bin=$root/usr/bin/brimfetch
for f in usr/bin/brimfetch etc/brimfetch/config.yaml lib/systemd/system/brimfetch.service \
  usr/lib/systemd/user/brimfetch.service usr/share/man/man1/brimfetch.1.gz \
  usr/share/bash-completion/completions/brimfetch usr/share/zsh/vendor-completions/_brimfetch \
  usr/share/fish/vendor_completions.d/brimfetch.fish usr/share/doc/brimfetch/copyright \
  usr/share/doc/brimfetch/README.md.gz; do
  [ -s "$root/$f" ] || fail "missing or empty: /$f"
done

echo "== binary"
out=$("$bin" --version 2>/dev/null)
[[ $out == "brimfetch version $version - "* ]] || fail "--version printed: $out"

echo "== configuration"
conf=$root/etc/brimfetch/config.yaml
has "$(cat "$conf")" "    path: /run/brimfetch/brimfetch.sock" "config.yaml"
has "$(cat "$conf")" "version: $version-" "config.yaml"
# The shipped file is a usable configuration: loading a copy keeps it as it is.
cp "$conf" "$root/check.yaml"
HOME=$root "$bin" run --config "$root/check.yaml" >/dev/null 2>"$root/run.err" || true
has "$(cat "$root/run.err")" "no url provided" "loading the shipped configuration"
cmp -s "$conf" "$root/check.yaml" || fail "loading the shipped configuration rewrote it: $(cat "$root/run.err")"

echo "== completions"
# Tab after "brimfetch da" offers the daemon command; after "daemon --c", --config.
words=$(bash -c 'source "$1"; COMP_WORDS=(brimfetch da); COMP_CWORD=1; _brimfetch_complete; echo "${COMPREPLY[*]}";
  COMP_WORDS=(brimfetch daemon --c); COMP_CWORD=2; _brimfetch_complete; echo "${COMPREPLY[*]}"' \
  _ "$root/usr/share/bash-completion/completions/brimfetch")
[ "$words" = $'daemon\n--config' ] || fail "bash completion offered: $words"
has "$(head -1 "$root/usr/share/zsh/vendor-completions/_brimfetch")" "#compdef brimfetch" "zsh completion"
if command -v zsh >/dev/null; then zsh -n "$root/usr/share/zsh/vendor-completions/_brimfetch"; fi
has "$(cat "$root/usr/share/fish/vendor_completions.d/brimfetch.fish")" "complete -c brimfetch" "fish completion"
if command -v fish >/dev/null; then fish -n "$root/usr/share/fish/vendor_completions.d/brimfetch.fish"; fi

echo "== man page"
man_out=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/brimfetch.1.gz" 2>"$root/man.err")
[ ! -s "$root/man.err" ] || fail "man page warnings: $(cat "$root/man.err")"
for section in NAME DESCRIPTION FILES EXAMPLES "COMMAND OPTIONS" "--workers value" "brimfetch version $version"; do has "$man_out" "$section" "man page"; done
# The configuration keys, the exit statuses, the files and every command's
# options; the help's NAME block is not pasted in a second time.
for item in CONFIGURATION "worker.num" "EXIT STATUS" "queue.db" "/var/lib/brimfetch" "brimfetch.sock" \
  "brimfetch submit" "brimfetch config" "brimfetch status" "--fail-on-error"; do has "$man_out" "$item" "man page"; done
! grep -q '^ *NAME:' <<<"$man_out" || fail "man page: the help's NAME: block is pasted in"
has "$(MANPATH=$root/usr/share/man man -w brimfetch)" "$root/usr/share/man/man1/brimfetch.1.gz" "man -w"

echo "== units"
# The units name /usr/bin/brimfetch; outside an installed system they are
# checked against the unpacked binary instead.
export XDG_RUNTIME_DIR=$root/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR" "$root/units"
for unit in lib/systemd/system usr/lib/systemd/user; do
  mode=--system
  [[ $unit == */user ]] && mode=--user
  sed "s#/usr/bin/brimfetch#$bin#" "$root/$unit/brimfetch.service" >"$root/units/brimfetch.service"
  MANPATH=$root/usr/share/man systemd-analyze "$mode" verify "$root/units/brimfetch.service"
done

echo "== service sandbox"
# The system unit as shipped: hardened to an exposure of 2.0 or less (it was
# 3.3 before the system-call filter, /proc hiding and the address deny list),
# downloads group-readable only, the example's output folder created, the
# tasks and memory bounded.
system_unit=$root/lib/systemd/system/brimfetch.service
sed "s#/usr/bin/brimfetch#$bin#" "$system_unit" >"$root/units/brimfetch.service"
systemd-analyze security --offline=true --threshold=20 "$root/units/brimfetch.service" >"$root/security.out" 2>&1 ||
  fail "systemd-analyze security: $(tail -1 "$root/security.out")"
tail -1 "$root/security.out"
for line in "SystemCallFilter=@system-service" "ProtectProc=invisible" "ProcSubset=pid" "RemoveIPC=yes" \
  "IPAddressDeny=169.254.0.0/16 fe80::/10" "UMask=0027" "StateDirectory=brimfetch brimfetch/output" \
  "TasksMax=" "MemoryMax="; do
  has "$(cat "$system_unit")" "$line" "system unit"
done
# The configuration may hold credentials; an upgrade restarts a running service.
has "$(cat "$root/DEBIAN/postinst")" "chmod 0640" "postinst"
has "$(cat "$root/DEBIAN/postinst")" "try-restart brimfetch.service" "postinst"

echo "== lintian"
lintian_out=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) || fail "lintian: $lintian_out"
echo "${lintian_out:-no tags}"

if [ "${BRIMFETCH_DEB_INSTALL:-}" = 1 ]; then
  echo "== dpkg -i"
  [ "$(id -u)" -eq 0 ] || fail "installing the package needs root"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
  getent passwd brimfetch >/dev/null || fail "postinst created no brimfetch user"
  out=$(brimfetch --version 2>/dev/null)
  [[ $out == "brimfetch version $version - "* ]] || fail "installed --version printed: $out"
  systemd-analyze verify /lib/systemd/system/brimfetch.service
  [ "$(stat -c %a:%U:%G /etc/brimfetch/config.yaml)" = 640:root:brimfetch ] ||
    fail "installed config.yaml: $(stat -c %a:%U:%G /etc/brimfetch/config.yaml)"
  [ -n "$(man -w brimfetch)" ] || fail "man brimfetch finds no page"
  dpkg --purge brimfetch >/dev/null
fi
echo "test-deb: ok"
