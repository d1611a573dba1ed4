#!/usr/bin/env bash
# Says, before CMake does, what the ARM build and its runs on the simulator
# lack, with the Debian lines that bring it. Exit 1 when something is missing.
set -uo pipefail

missing=()
command -v arm-linux-gnueabihf-g++ >/dev/null || missing+=(g++-arm-linux-gnueabihf)
for p in libbz2-dev:armhf libssl-dev:armhf; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v qemu-arm >/dev/null || missing+=(qemu-user)
[ ${#missing[@]} -eq 0 ] && exit 0

echo "cross: missing ${missing[*]}; as root run:" >&2
echo "  dpkg --add-architecture armhf && apt-get update" >&2
echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
echo "(or: scripts/bootstrap.sh --cross as root)" >&2
exit 1
