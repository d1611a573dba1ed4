#!/bin/sh
# Runs every benchmark and prints its ratio lines.
# Usage: bench/run.sh [BUILD_DIR]   (default: build)
set -u
build=$(cd "${1:-build}" && pwd) || exit 1
sim="$build/sim/fota-sim"
status=0

# Verification reads the device's version file, so it runs in a fresh simulated device.
"$sim" exec --fresh -- "$build/bench/verify_bench" || status=1
# The rootfs delta works on real device paths and starts cp, chmod, mkdir, rm and sync.
"$sim" exec --fresh -- "$build/bench/rootfs_delta_bench" || status=1
# A whole system update loop against writing the new images once; it writes the device's partitions.
"$sim" exec --fresh -- "$build/bench/update_bench" || status=1

# Our BSDIFF40 generator against Debian's bsdiff (downloads two libc6 versions).
"$build/bench/bsdiff_bench" || status=1
# Our applier against Debian's bspatch on the same patch (paths only, runs on the host).
"$build/bench/applypatch_bench" || status=1

exit $status
