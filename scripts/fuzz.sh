#!/bin/sh
# Builds every libFuzzer target (tests/fuzz/*_fuzz.cpp) with clang and runs each
# for a while from its seed corpus (tests/fuzz/corpus/NAME for NAME_fuzz).
#
#   scripts/fuzz.sh [--ci] [SECONDS]
#
# SECONDS per target (default 300, or FUZZ_SECONDS); --ci runs each for 30.
# New inputs go to BUILD/corpus/NAME, crashes to BUILD/crashes/NAME; the seed
# corpus is only read. Ends with one summary line: the targets run, the
# seconds each ran, the crashes found. Exit status 1 when any target found a
# crash (libFuzzer stops a target at its first).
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

crashed=""
ran=0
for t in $targets; do
    name=${t%_fuzz}
    work="$build/corpus/$name"
    crashes="$build/crashes/$name"
    mkdir -p "$work" "$crashes"
    seeds="$root/tests/fuzz/corpus/$name"
    [ -d "$seeds" ] || seeds=
    echo "== $t: $seconds s"
    started=$(date +%s)
    status=0
    # shellcheck disable=SC2086
    "$build/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$crashes/" "$work" $seeds || status=$?
    took=$(($(date +%s) - started))
    ran=$((ran + 1))
    if [ "$status" -ne 0 ]; then
        echo "== $t: FOUND A CRASH after $took s, see $crashes"
        crashed="$crashed $t"
    fi
    times="${times:+$times, }$t ${took} s"
done
count=$(echo $crashed | wc -w)
echo "fuzz: $ran targets run ($times), $count crashes found${crashed:+ (in$crashed)}"
[ "$count" -eq 0 ]
