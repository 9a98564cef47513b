#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache clang clang-format git make pkg-config clang-19 libclang-rt-19-dev
  # the symbolizer that clang-19's sanitizers look for (scripts/fuzz.sh)
  llvm-19
  # libraries
  libasio-dev libssl-dev liblua5.1-0-dev libcurl4-openssl-dev
  libssh-dev libre2-dev libfmt-dev libcli11-dev libtomlplusplus-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev libidn2-dev
  # test oracles and peers
  openssh-server sshpass inetutils-telnetd socat
  lua5.1 python3 python3-protobuf protobuf-compiler jq openssl procps nginx curl time
  # ICMP and name-resolution tests: private namespaces, firewall rules, a local
  # resolver and a reference pinger for the benchmark
  iproute2 util-linux nftables dnsmasq fping
  # data-folder tests: an ext4 image on a loop device that the test freezes
  e2fsprogs
  # SNMP tests: a local agent and the reference command-line tools
  snmpd snmp
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
