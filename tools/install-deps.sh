#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when they are missing and this
# user may install (root, or sudo without a password).
set -eu
packages=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev mandoc man-db pkgconf dpkg-dev libsystemd-dev systemd python3 python3-pytest nats-server libnats-dev iproute2 nftables)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
elif sudo -n true 2>/dev/null; then
  sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
else
  echo "missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
