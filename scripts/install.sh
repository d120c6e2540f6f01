#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the lab and the benchmarks need.
# Idempotent: a second run installs nothing new. SQLCipher 4 comes from bookworm-backports,
# added by reusing the URIs and keyring of this machine's own Debian apt source.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "install.sh must run as root" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive

PKGS=(build-essential g++ cmake ninja-build pkg-config libsodium-dev libssl-dev libuv1-dev liburing-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev clang clang-format libclang-rt-14-dev
      iproute2 iptables tmux python3 iputils-ping iperf3 ncat procps openvpn openssl)
SQLCIPHER_PKGS=(libsqlcipher-dev sqlcipher)

need=()
for p in "${PKGS[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || need+=("$p"); done
have_sqlcipher4() {
  dpkg -s libsqlcipher-dev >/dev/null 2>&1 && dpkg -s sqlcipher >/dev/null 2>&1 &&
    dpkg-query -W -f='${Version}' libsqlcipher-dev | grep -q '^4\.'
}

backports_list=/etc/apt/sources.list.d/vek-bookworm-backports.sources
add_backports() {
  [ -f "$backports_list" ] && return 0
  # Take URIs and Signed-By from the first stanza that serves the plain "bookworm" suite.
  local src uris keyring
  for src in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
    [ -f "$src" ] || continue
    uris=$(awk 'BEGIN{RS="";FS="\n"} /Suites:[^\n]*bookworm( |$|\n)/ {for(i=1;i<=NF;i++) if($i ~ /^URIs:/){sub(/^URIs: */,"",$i); print $i; exit}}' "$src")
    keyring=$(awk 'BEGIN{RS="";FS="\n"} /Suites:[^\n]*bookworm( |$|\n)/ {for(i=1;i<=NF;i++) if($i ~ /^Signed-By:/){sub(/^Signed-By: */,"",$i); print $i; exit}}' "$src")
    [ -n "$uris" ] && break
  done
  if [ -z "${uris:-}" ] && [ -f /etc/apt/sources.list ]; then
    uris=$(awk '$1=="deb" && $3=="bookworm" {print $2; exit}' /etc/apt/sources.list)
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  fi
  [ -n "${uris:-}" ] || { echo "install.sh: no Debian bookworm apt source found to reuse" >&2; exit 1; }
  {
    echo "Types: deb"
    echo "URIs: $uris"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    [ -n "${keyring:-}" ] && echo "Signed-By: $keyring"
  } > "$backports_list"
}

if [ ${#need[@]} -gt 0 ] || ! have_sqlcipher4; then
  add_backports
  apt-get update -qq
  [ ${#need[@]} -gt 0 ] && apt-get install -y -qq --no-install-recommends "${need[@]}"
  have_sqlcipher4 || apt-get install -y -qq --no-install-recommends -t bookworm-backports "${SQLCIPHER_PKGS[@]}"
fi
have_sqlcipher4 || { echo "install.sh: SQLCipher 4 is not installed" >&2; exit 1; }
