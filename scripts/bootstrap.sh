#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Quick when everything is present; as a non-root user prints the apt-get line.
set -euo pipefail

# --cross: the 32-bit ARM build and its runs on the simulator (make cross,
# make check-cross), from Debian's armhf architecture; exit 1 when they
# cannot be installed.
if [ "${1:-}" = --cross ]; then
  cross=(g++-arm-linux-gnueabihf libbz2-dev:armhf libssl-dev:armhf qemu-user)
  scripts_dir=$(dirname "$0")
  "$scripts_dir/cross-check.sh" 2>/dev/null && exit 0
  if [ "$(id -u)" -ne 0 ]; then
    "$scripts_dir/cross-check.sh"
    exit 1
  fi
  echo "bootstrap: installing ${cross[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture armhf && apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends "${cross[@]}" >/dev/null
  exit
fi

packages=(cmake make g++ pkg-config libbz2-dev libssl-dev zlib1g-dev libgtest-dev libgmock-dev
          libdivsufsort-dev bsdiff bzip2 util-linux clang libclang-rt-14-dev gnuplot-nox)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "bootstrap: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "bootstrap: missing packages; run as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
