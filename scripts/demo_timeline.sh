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

# How the command came out, from the agent's own console lines: an exit
# status alone does not say it, since a command that set its package aside
# after a failure exits 0 when the set-aside worked.
outcome() {
    local command=$1 end=$2 out=$3
    case $command in
    verify)
        if has "$out" "delta verify is OK"; then echo ok
        elif has "$out" "delta verify is failed"; then echo refused
        else echo unknown; fi ;;
    update_recoveryfs)
        if has "$out" "Recovery update failed!"; then echo failed
        elif [[ $end == "exit 4"* ]]; then echo ok
        else echo unknown; fi ;;
    update_system)
        if has "$out" "system update success!"; then echo ok
        elif has "$out" "system update failed!"; then echo failed
        elif [[ $end == "rebooted while waiting" ]] && has "$out" "ready to reboot system and backup rootfs"; then
            echo backup-reboot
        else echo unknown; fi ;;
    *)
        case $end in
        "exit 0"*) echo ok ;;
        *) echo failed ;;
        esac ;;
    esac
}

# The exit status and what it means here.
ended() {
    local end=$1 how=$2 words
    case $how in
    ok) words=success ;;
    refused) words="refused, package set aside" ;;
    failed) words="failed, package set aside" ;;
    backup-reboot) words=expected ;;
    *) words="" ;;
    esac
    case $end in
    "exit 4"*) [[ $how == ok ]] && words="hand-over to recovery" ;;
    "exit 255"*) words="-1: ${words:-failed}" ;;
    "power cut" | hung*) words="" ;;
    esac
    if [[ -z $words ]]; then echo "$end"
    elif [[ $end == "exit "* ]]; then
        local code=${end%%,*}
        echo "$code ($words)${end#"$code"}"
    else echo "$end ($words)"; fi
}

what() {
    local command=$1 end=$2 out=$3 how=$4 done_images updated=""
    done_images=$(finished "$out")
    [[ -n $done_images ]] && updated="updated $done_images; "
    local guard=""
    has "$out" "copy rootfs to rootfs-mirror" && guard="the guard copied rootfs to rootfs-mirror first; "
    case $end in
    "power cut") echo "the power was cut (planned); the next boot starts from what the flash holds"; return ;;
    hung*) echo "it hung; the device was power-cycled"; return ;;
    esac
    case $command:$how in
    clear_update_flag:ok) echo "a package was handed over: the update status is reset (6, nothing pending)" ;;
    set_update_flag:ok)
        if has "$out" "update status:2, return"; then
            echo "acknowledges the finished update: status 2 consumed, -1 stored (the normal end)"
        elif has "$out" "update status:-1, return"; then
            echo "no usable status: nothing to request, -1 stored"
        else
            echo "the update is requested (status 7)"
        fi ;;
    verify:ok) echo "the package passed the agent's checks (status 0)" ;;
    verify:refused) echo "the package failed the agent's checks (status 1); set aside as delta.package.verifyFailed, nothing changed" ;;
    update_recoveryfs:ok) echo "${updated}hands over to the recovery system, reboot" ;;
    update_recoveryfs:failed) echo "the recovery update failed; package set aside as delta.package.recoFailed, reboot" ;;
    update_system:backup-reboot)
        echo "${guard}${updated}asks for a reboot so that the next start backs up the root filesystem before it is changed; the simulator ended it when that reboot came" ;;
    update_system:ok)
        echo "${guard}${updated}the system update is done (status 2): reboot into the main system" ;;
    update_system:failed)
        echo "${guard}the system update failed${done_images:+ after updating $done_images}; package set aside as delta.package.systemFailed, reboot into the main system" ;;
    *:ok) echo "${guard}done${done_images:+: updated $done_images}" ;;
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
boot="" system="" step=0
while IFS= read -r line; do
    if [[ $line =~ ^boot\ ([0-9]+):\ ([a-z]+)\ system ]]; then
        boot=${BASH_REMATCH[1]} system=${BASH_REMATCH[2]} step=0
    elif [[ $line == "  (no command)" ]]; then
        row "$boot" "$system" "-" "-" "nothing to do: the system came up with nothing pending"
    elif [[ -n $boot && $line =~ ^\ \ ([a-z_]+)\ +(.*[^ ])\ +[0-9]+\.[0-9]+\ s ]]; then
        step=$((step + 1))
        command=${BASH_REMATCH[1]} end=${BASH_REMATCH[2]}
        out=$console/$boot-$system-$step-$command.out
        how=$(outcome "$command" "$end" "$out")
        row "$boot" "$system" "$command" "$(ended "$end" "$how")" "$(what "$command" "$end" "$out" "$how")"
    fi
done <"$report"
[[ -n $boot ]] || { echo "demo_timeline: no boot in $report" >&2; exit 1; }
