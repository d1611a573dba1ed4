#!/usr/bin/env bash
# The demo's timeline: one row per command of each boot, with its exit status
# in words and what it did, read from a `fota-sim boot` report and the console
# output the boots kept on the device.
#
#   scripts/demo_timeline.sh BOOT_REPORT DEVICE_DIR
#
# BOOT_REPORT is the text `fota-sim boot` printed; DEVICE_DIR/.sim/boot/ holds
# each command's console output (N-SYSTEM-S-COMMAND.out).
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: scripts/demo_timeline.sh BOOT_REPORT DEVICE_DIR" >&2
    exit 2
fi
report=$1
console=$2/.sim/boot
[[ -r $report ]] || { echo "demo_timeline: cannot read $report" >&2; exit 1; }

# The images a command finished, from the agent's "end update NAME, mode is 0".
finished() {
    [[ -f $1 ]] || return 0
    sed -n 's/^end update \(.*\), mode is 0$/\1/p' "$1" | paste -sd' ' | sed 's/ /, /g'
}
has() { [[ -f $1 ]] && grep -qF -- "$2" "$1"; }

# "exit N" in words: what the agent's status means for that command.
ended() {
    local command=$1 end=$2
    case $end in
    "exit 0"*) echo "${end/exit 0/exit 0 (success)}" ;;
    "exit 4"*) [[ $command == update_recoveryfs ]] && echo "${end/exit 4/exit 4 (hand-over to recovery)}" || echo "$end" ;;
    "exit 255"*) echo "${end/exit 255/exit 255 (-1: failed)}" ;;
    "rebooted while waiting") echo "rebooted while waiting (expected)" ;;
    *) echo "$end" ;;
    esac
}

what() {
    local command=$1 end=$2 out=$3 done_images
    done_images=$(finished "$out")
    local guard=""
    has "$out" "copy rootfs to rootfs-mirror" && guard="the guard copied rootfs to rootfs-mirror first; "
    case $command:$end in
    clear_update_flag:"exit 0"*) echo "a package was handed over: the update status is reset (6, nothing pending)" ;;
    set_update_flag:"exit 0"*)
        if has "$out" "update status:2, return"; then
            echo "acknowledges the finished update: status 2 consumed, -1 stored (the normal end)"
        elif has "$out" "update status:-1, return"; then
            echo "no usable status: nothing to request, -1 stored"
        else
            echo "the update is requested (status 7)"
        fi ;;
    verify:"exit 0"*) echo "the package passed the agent's checks (status 0)" ;;
    verify:*) echo "the package was refused (status 1) and quarantined" ;;
    update_recoveryfs:"exit 4"*)
        echo "updated ${done_images:-nothing}; hands over to the recovery system, reboot" ;;
    update_system:"rebooted while waiting")
        if has "$out" "ready to reboot system and backup rootfs"; then
            echo "${guard}updated ${done_images:-nothing}; then asks for a reboot so that the next start backs up the root filesystem before it is changed; the simulator ended it when that reboot came"
        else
            echo "${guard}updated ${done_images:-nothing}; the reboot it asked for came while it waited"
        fi ;;
    update_system:"exit 0"*)
        echo "${guard}updated ${done_images:-nothing}; the system update is done (status 2): reboot into the main system" ;;
    *:"exit 0"*) echo "${guard}done${done_images:+: updated $done_images}" ;;
    *:"power cut") echo "the power was cut (planned); the next boot starts from what the flash holds" ;;
    *:hung*) echo "it hung; the device was power-cycled" ;;
    *) echo "${guard}FAILED${done_images:+ after updating $done_images}; see $out" ;;
    esac
}

# A row: boot, system, command, exit status; what happened below it, wrapped.
row() {
    printf '  %-5s %-9s %-18s %s\n' "$1" "$2" "$3" "$4"
    fold -s -w 60 <<<"$5" | sed 's/ *$//; s/^/                  /'
}
printf '  %-5s %-9s %-18s %s\n' boot system command "exit status"
printf '                  %s\n' "what happened"
boot="" system="" step=0 commands=0
while IFS= read -r line; do
    if [[ $line =~ ^boot\ ([0-9]+):\ ([a-z]+)\ system ]]; then
        boot=${BASH_REMATCH[1]} system=${BASH_REMATCH[2]} step=0
    elif [[ $line == "  (no command)" ]]; then
        row "$boot" "$system" "-" "-" "nothing to do: the system came up with nothing pending"
    elif [[ -n $boot && $line =~ ^\ \ ([a-z_]+)\ +(.*[^ ])\ +[0-9]+\.[0-9]+\ s ]]; then
        step=$((step + 1)) commands=$((commands + 1))
        command=${BASH_REMATCH[1]} end=${BASH_REMATCH[2]}
        out=$console/$boot-$system-$step-$command.out
        row "$boot" "$system" "$command" "$(ended "$command" "$end")" "$(what "$command" "$end" "$out")"
    fi
done <"$report"
[[ -n $boot ]] || { echo "demo_timeline: no boot in $report" >&2; exit 1; }
