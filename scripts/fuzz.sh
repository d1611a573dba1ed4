#!/bin/sh
# Builds every libFuzzer target (tests/fuzz/*_fuzz.cpp) with clang and runs each
# for a while from its seed corpus (tests/fuzz/corpus/NAME for NAME_fuzz).
#
#   scripts/fuzz.sh [--ci] [SECONDS]
#
# SECONDS per target (default 300, or FUZZ_SECONDS); --ci runs each for 30.
# New inputs go to BUILD/corpus/NAME, crashes to BUILD/crashes/NAME; the seed
# corpus is only read. Exit status 1 when any target found a crash.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-300}
if [ "${1:-}" = "--ci" ]; then
    seconds=30
    shift
fi
if [ -n "${1:-}" ]; then seconds=$1; fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DFOTA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(cd "$root/tests/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

failed=0
for t in $targets; do
    name=${t%_fuzz}
    work="$build/corpus/$name"
    crashes="$build/crashes/$name"
    mkdir -p "$work" "$crashes"
    seeds="$root/tests/fuzz/corpus/$name"
    [ -d "$seeds" ] || seeds=
    echo "== $t: $seconds s"
    # shellcheck disable=SC2086
    if ! "$build/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$crashes/" "$work" $seeds; then
        echo "== $t: FOUND A CRASH, see $crashes"
        failed=1
    fi
done
exit $failed
