#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running brimfetch need.
# Idempotent: runs apt-get only for what is missing, and refreshes the index only then.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build make pkg-config git ccache
  libfmt-dev libcli11-dev libyaml-cpp-dev nlohmann-json3-dev libboost-dev
  libcctz-dev libexpected-dev libsqlite3-dev sqlite3 libhiredis-dev redis-server
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 wget yt-dlp
  chromium chromium-driver python3-selenium
)
case "${1:-}" in
  --bench) packages+=(parallel hyperfine time nginx curl) ;;
  # Building and checking the Debian package: the man page, the .deb, the
  # unit checks and lintian.
  --package) packages+=(help2man dpkg-dev fakeroot file systemd lintian man-db) ;;
  # make install: the man page is generated with help2man.
  --man) packages+=(help2man) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
