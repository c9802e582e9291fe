#!/usr/bin/env bash
# The receive FIFO trigger in a QEMU guest (the guest of tests/vm): optionload sends 8 KiB over
# the guest's ttyS1, QEMU's 16550A, to handheld-sim --baud 9600 on this host. Three settings, in
# turn, three runs each: the trigger forced to 8 (the 8250 driver's default, kept by a user who
# may not change it), forced to 1 the same way, and the tool's own settings from 8 (as root, it
# asks for 1 itself and puts 8 back). Figures: the tool's wall time in the guest, and its ratio
# to the line time of the bytes that crossed (both ways, 10 bits a byte, as in paced.sh).
# Usage: bench/guest.sh [--short] [--record FILE]   (--short: one run of each)

source "$(dirname "$0")/lib.sh"
set +e  # the guest's requests are answered whatever a case does
bench_options "$@"
runs=3
[ "$short" = 1 ] && runs=1
source "$bench_dir/../tests/vm/vm_env.sh"

vm_require_host || exit 0
vm_require_tools || exit 1
vm_fetch_packages || exit 0

declare -A label=(
    [forced_8]="trigger forced to 8"
    [forced_1]="trigger forced to 1"
    [own]="the tool's own settings"
)

# Called by vm_serve for each RECORD CASE SETTING SECONDS|FAILED from the guest.
vm_record() {
    local name=$1 setting=$2 wall=$3
    local figure="guest: optionload 8 KiB, ${label[$setting]}"
    if [ "$wall" == FAILED ]; then
        record "$figure, wall" FAILED s "-"
        return
    fi
    local rx tx bound ratio
    rx=$(stat -c %s "$vm_run_dir/$name/rx.bin")
    tx=$(stat -c %s "$vm_run_dir/$name/tx.bin")
    bound=$(awk "BEGIN {printf \"%.3f\", ($rx + $tx) * 10 / 9600}")
    ratio=$(awk "BEGIN {printf \"%.4f\", $wall / $bound}")
    printf '%-24s %8s s %8s s %7s\n' "${label[$setting]}" "$wall" "$bound" "$ratio"
    record "$figure, wall" "$wall" s "-"
    record "$figure, wall/line time" "$ratio" "" "-"
}

run_dir=$vm_build/bench
rm -rf "$run_dir"
mkdir -p "$run_dir"
vm_make_data "$run_dir/data" || { echo "guest: no test data" >&2; exit 1; }
OMBRIX_VM_RUNS=$runs vm_make_initramfs "$run_dir/initramfs.gz" "$run_dir/data" bench || exit 1
trap vm_stop EXIT
vm_boot "$run_dir" || { echo "guest: QEMU did not start ($run_dir/qemu.err)" >&2; exit 1; }

printf '%-24s %10s %10s %7s\n' setting wall line ratio
passed=0
failed=0
vm_serve "$run_dir" 300 || { echo "guest: the guest did not finish ($run_dir/console.log)"; exit 1; }
[ "$failed" -eq 0 ]
