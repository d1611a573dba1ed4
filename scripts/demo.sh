#!/usr/bin/env bash
# The whole over-the-air road on a simulated device:
#   scripts/demo.sh [--make] [BUILD_DIR [OLD_RELEASE NEW_RELEASE]]
# --make first runs `make build` into BUILD_DIR, its output in a log file
# that is shown only when the build fails (`make demo` does this).
# Without releases it makes the demo's deterministic releases v1 and v2.
# It puts OLD on a new device as its factory firmware, builds the delta
# package OLD -> NEW, hands it to the device, boots the device until it
# settles, prints the timeline of the boots, and compares the device with
# NEW. The recovery system runs the program installed on the device (the one
# "update_recoveryfs" took from the package), as on the device; with releases
# of your own it runs the build's agent instead, since their program may be
# for the device's CPU (DEMO_RECOVERY_AGENT=installed|build chooses).
# Its files go to BUILD_DIR/demo, or DEMO_DIR.
# Exit status, as `fota-sim boot`'s (docs/simulator.md):
#   0  the device went to NEW and holds it (with the installed program: the
#      package's recovery program carried out "update_system")
#   1  an error (the build failed, nothing built, unreadable releases, the
#      builder refused them)
#   2  a usage error
#   3  the update failed and the device settled without it
#   4  the device did not settle
#   5  the device settled but does not hold NEW, or "update_system" was not
#      carried out by the package's recovery program
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
make_first=0
if [[ ${1:-} == --make ]]; then
    make_first=1
    shift
fi
old=${2:-}
new=${3:-}
if [[ $# -gt 3 || ( -n $old && -z $new ) ]]; then
    echo "usage: scripts/demo.sh [--make] [BUILD_DIR [OLD_RELEASE NEW_RELEASE]]" >&2
    exit 2
fi

if [[ $make_first -eq 1 ]]; then
    mkdir -p "${1:-build}"
    log=$(cd "${1:-build}" && pwd)/demo-build.log
    echo "demo: building the agent, the package builder and the simulator (log: $log)"
    started=$SECONDS
    if ! ${MAKE:-make} --no-print-directory -C "$src" build BUILD="${1:-build}" >"$log" 2>&1; then
        cat "$log"
        echo "demo: the build failed (the log above is $log)" >&2
        exit 1
    fi
    echo "demo: built in $((SECONDS - started)) s"
fi
build=$(cd "${1:-build}" && pwd)

sim=$build/sim/fota-sim
agent=$build/src/wep_fota_reco
[[ -n ${DEMO_AGENT:-} ]] && agent=$DEMO_AGENT  # another build's agent (make check-cross: the ARM one)
packer=$build/tools/wep_fota_pack
work=${DEMO_DIR:-$build/demo}
mkdir -p "$work"
work=$(cd "$work" && pwd)

missing=()
[[ -x $sim ]] || missing+=("the simulator ($sim)")
[[ -x $agent ]] || missing+=("the agent ($agent)")
[[ -x $packer ]] || missing+=("the package builder ($packer)")
if [[ ! -x $sim || ! -x $agent ]]; then
    echo "demo: cannot run, not built: ${missing[*]}" >&2
    exit 1
fi

say() { printf '\n== %s\n' "$*"; }

# ---- Releases -------------------------------------------------------------------------
recovery_agent=${DEMO_RECOVERY_AGENT:-$([[ -z $old ]] && echo installed || echo build)}
if [[ $recovery_agent != installed && $recovery_agent != build ]]; then
    echo "demo: DEMO_RECOVERY_AGENT wants installed or build, not '$recovery_agent'" >&2
    exit 2
fi
if [[ -z $old ]]; then
    say "Releases: the demo's factory release v1 and release v2"
    maker=$work/make_release
    if [[ ! -x $maker || $src/demo/make_release.cpp -nt $maker ]]; then
        ${CXX:-c++} -std=c++17 -O2 -Wall -Wextra -o "$maker" "$src/demo/make_release.cpp"
    fi
    old=$work/release-v1
    new=$work/release-v2
    rm -rf "$old" "$new"
    "$maker" "$old" 1 --profile "$src/profile/default.profile" --agent "$agent"
    "$maker" "$new" 2 --profile "$src/profile/default.profile" --agent "$agent"
    echo "(imagefs/nvrwoall.bin is the same in both: no image table of the agent walks \"nvrwo\","
    echo " so the builder refuses a change to it; userdata.bin and nvro.bin are never written)"
    echo "(each release's recovery program is the build's agent stamped with the release: it runs here)"
fi
for release in "$old" "$new"; do
    [[ -d $release ]] || { echo "demo: no release directory $release (docs/package-format.md)" >&2; exit 1; }
done
old=$(cd "$old" && pwd)
new=$(cd "$new" && pwd)

# ---- The factory device ---------------------------------------------------------------
device=$work/device
rm -rf "$device"
say "Device: factory firmware $(head -n1 "$old/version") from $old"
profile_opt=()
[[ -f $old/profile ]] && profile_opt=(--profile "$old/profile")
"$sim" init "$device" "${profile_opt[@]}"
factory_rc=0
"$sim" boot "$device" --agent "$agent" --recovery-agent "$recovery_agent" --factory "$old" \
    >"$work/factory-boot.txt" || factory_rc=$?
if [[ $factory_rc -ne 0 ]]; then
    cat "$work/factory-boot.txt"
    echo "demo: FAILED: the factory firmware did not come up (status $factory_rc)." >&2
    exit "$factory_rc"
fi
tail -n1 "$work/factory-boot.txt"

# ---- The package ----------------------------------------------------------------------
if [[ ! -x $packer ]]; then
    say "Not there yet"
    echo "demo: the package builder is not built ($packer): no package, so no update road."
    echo "demo: INCOMPLETE: the device booted its factory firmware; nothing was updated."
    exit 1
fi
package=$work/delta.package
say "Package: $(head -n1 "$old/version") -> $(head -n1 "$new/version")"
"$packer" build "$old" "$new" -o "$package" -q | tee "$work/package.txt"

# ---- The road -------------------------------------------------------------------------
say "Boots: the package handed over, the device booted until it settles"
boot_rc=0
"$sim" boot "$device" --agent "$agent" --recovery-agent "$recovery_agent" --stage "$package" \
    >"$work/boots.txt" || boot_rc=$?
head -n1 "$work/boots.txt"
tail -n1 "$work/boots.txt"
echo "(each boot's report: $work/boots.txt; each command's console output: $device/.sim/boot/)"

say "Timeline: each boot, each command, its exit status and what it did"
cat "$work/factory-boot.txt" "$work/boots.txt" >"$work/all-boots.txt"
"$src/scripts/demo_timeline.sh" "$work/all-boots.txt" "$device"
[[ $boot_rc -eq 0 ]] && cat <<EOF

The road: the download client hands the package over in the main system. "verify"
checks it before anything changes. "update_recoveryfs" puts the package's recovery
program on the device and hands over to the recovery system: its exit status 4 is
that hand-over, and the reboot that follows is the agent's own. In the recovery
system "update_system" updates the images one by one; before it changes the root
filesystem it reboots once, so that the next start copies the root filesystem to
its mirror first ("rebooted while waiting" is that reboot: the agent waits for it
and the simulator ends the waiting process, as the device's reboot would). The
second run goes on from its records, finishes every image, stores update status 2
and reboots into the main system, whose "set_update_flag" acknowledges the finished
update by storing -1: the normal end, where no update is pending.
EOF
[[ $boot_rc -ne 0 ]] && echo "The road did not go as it should (fota-sim boot ended with status $boot_rc): see the rows above."

if [[ $recovery_agent == installed ]]; then recovery_label="its installed /recovery/bin/wep_fota_reco"
else recovery_label="the build's agent"; fi
say "Programs: which agent ran in each boot (the recovery system runs $recovery_label)"
# Names a program by the release whose recovery program it is, byte for byte.
program_words() {
    if cmp -s "$1" "$new/recovery/wep_fota_reco"; then echo "$(head -n1 "$new/version")'s recovery program"
    elif cmp -s "$1" "$old/recovery/wep_fota_reco"; then echo "$(head -n1 "$old/version")'s recovery program"
    elif cmp -s "$1" "$agent"; then echo "the build's agent, unstamped"
    else echo "a program of neither release"; fi
}
update_system_by_new=0
update_system_by_other=0
while read -r boot system; do
    section=$(awk -v b="boot $boot:" 'index($0, b) == 1 {on=1; next} /^boot [0-9]+:/ {on=0} on' "$work/boots.txt")
    cmds=$(awk '/^  [a-z_]+ / && !/^  (program|note):/ {printf " %s", $1}' <<<"$section")
    program=$(sed -n 's/^  program: //p' <<<"$section")
    case $program in
    "installed "*", run as "*)
        copy=${program##*, run as }
        what="installed /recovery/bin/wep_fota_reco = $(program_words "$copy")"
        if [[ $cmds == *update_system* ]]; then
            if cmp -s "$copy" "$new/recovery/wep_fota_reco"; then update_system_by_new=$((update_system_by_new + 1))
            else update_system_by_other=$((update_system_by_other + 1)); fi
        fi ;;
    "build agent "*)
        what="$program"
        [[ $cmds == *update_system* ]] && update_system_by_other=$((update_system_by_other + 1)) ;;
    *) what=${program:-(none)} ;;
    esac
    printf '  boot %-3s %-9s %s:%s\n' "$boot" "$system" "$what" "${cmds:- (no command)}"
done < <(sed -n 's/^boot \([0-9]*\): \([a-z]*\) system.*/\1 \2/p' "$work/boots.txt")
program_ok=1
if [[ $recovery_agent == installed ]]; then
    if [[ $update_system_by_new -gt 0 && $update_system_by_other -eq 0 ]]; then
        echo "the recovery program the package installed is the one that carried out update_system"
    else
        echo "update_system was NOT carried out by the package's recovery program only" \
             "($update_system_by_new run(s) by it, $update_system_by_other by another)"
        program_ok=0
    fi
fi

say "Images: member kind, package bytes, result"
printf '  %-17s %-14s %10s  %s\n' image kind bytes result
members=$(awk '/^  member/ {on=1; next} /^  all members/ {on=0} on {print $1, $2 ($3 ~ /^[0-9]+$/ ? "" : " " $3), ($3 ~ /^[0-9]+$/ ? $3 : $4)}' "$work/package.txt")
for image in uboot rootfs userdata kloader cpurpm nvro nvrw nvrwo cpuphy cpuap recovery-kernel recovery; do
    line=$(awk -v n="$image" '$1 == n' <<<"$members")
    if [[ -z $line ]]; then
        printf '  %-17s %-14s %10s  %s\n' "$image" "-" "-" "no member (unchanged)"
        continue
    fi
    kind=$(cut -d' ' -f2- <<<"$line" | sed 's/ [0-9]*$//')
    bytes=$(awk '{print $NF}' <<<"$line")
    done_in=$(grep -l "^end update $image, mode is 0" "$device"/.sim/boot/*.out 2>/dev/null | head -n1 || true)
    failed_in=$(grep -l "^image $image update error" "$device"/.sim/boot/*.out 2>/dev/null | head -n1 || true)
    if [[ -n $done_in ]]; then
        result="updated (boot $(basename "$done_in" .out | tr '-' ' ' | awk '{print $1 ", " $2 " system, " $4}'))"
    elif [[ -n $failed_in ]]; then
        result="FAILED (boot $(basename "$failed_in" .out | tr '-' ' ' | awk '{print $1 ", " $4}'))"
    else
        result="NOT APPLIED"
    fi
    printf '  %-17s %-14s %10s  %s\n' "$image" "$kind" "$bytes" "$result"
done

say "Device against $(head -n1 "$new/version"), image by image and file by file"
diff_rc=0
"$sim" diff "$device" "$new" || diff_rc=$?

say "State the agent left, in words (fota-sim status)"
"$sim" status "$device" || true

say "Result"
if [[ $boot_rc -eq 0 && $diff_rc -eq 0 && $program_ok -eq 1 ]]; then
    echo "demo: the device went from $(head -n1 "$old/version") to $(head -n1 "$new/version") and holds the new release."
    [[ $recovery_agent == installed ]] &&
        echo "demo: the recovery system ran the program the package installed, as the device would."
    exit 0
fi
case $boot_rc in
0) ;;
3) echo "demo: FAILED: the update failed and the device settled without it (see $work/boots.txt and $device/.sim/boot/)." ;;
4) echo "demo: FAILED: the device did not settle (see $work/boots.txt and $device/.sim/boot/)." ;;
*) echo "demo: FAILED: the boots could not be run (status $boot_rc, see above)." ;;
esac
[[ $diff_rc -ne 0 ]] && echo "demo: FAILED: the device does not hold $(head -n1 "$new/version") (differences above)."
[[ $program_ok -ne 1 ]] && echo "demo: FAILED: update_system was not carried out by the recovery program the package installed."
[[ $boot_rc -ne 0 ]] && exit "$boot_rc"
[[ $diff_rc -ne 0 && $diff_rc -ne 5 ]] && exit "$diff_rc"
exit 5
