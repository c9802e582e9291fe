#!/usr/bin/env bash
# The tools in a QEMU guest, over the kernel's own serial drivers: the guest's ttyS1 on QEMU's
# 16550A and a USB serial adapter on QEMU's FTDI device (bound by the guest's ftdi_sio), both
# joined to handheld-sim on this host. The guest (tests/vm/guest.sh, its init) runs the cases and
# asks this script over a third serial port (ttyS2) to start the sim for each one, to pull the
# adapter out through QEMU's monitor, and to say how the sim ended. One line per case, then
# "vm: N passed, N failed"; a non-zero status on any failure. Without QEMU and no way to install
# it (not root, no registry), the stage says "vm: skipped (reason)" and ends with status 0.
#
# The kernel (a distribution package, downloaded and unpacked, not installed) and busybox are
# kept in build-vm/packages, so a second run fetches nothing.
#   OMBRIX_VM_BUILD  the folder for packages, initramfs and case files (default build-vm)
#   OMBRIX_VM_BIN    where the tools and handheld-sim are (default build/bin, built if missing)
#   OMBRIX_VM_ONLY   the names of the cases to run, blank-separated (default all)
#   OMBRIX_VM_LONG=1 also backup and restore of a whole area over ttyS1, which take many minutes
#                    under QEMU's 16550
set -uo pipefail
source "$(dirname "$0")/vm_env.sh"

vm_require_host || exit 0
vm_require_tools || exit 1
vm_fetch_packages || exit 0

run_dir=$vm_build/run
rm -rf "$run_dir"
mkdir -p "$run_dir"
vm_make_data "$run_dir/data" || { echo "vm: no test data" >&2; exit 1; }
vm_make_initramfs "$run_dir/initramfs.gz" "$run_dir/data" cases || exit 1

trap vm_stop EXIT
vm_boot "$run_dir" || { echo "vm: the guest did not start (see $run_dir/qemu.err)" >&2; exit 1; }

passed=0
failed=0
# The longest silence of the guest: its longest case.
silence=300
[ "${OMBRIX_VM_LONG:-0}" = 1 ] && silence=1300
vm_serve "$run_dir" "$silence"
served=$?
if [ "$served" -ne 0 ]; then
    echo "FAILED  the guest did not finish its cases (console in $run_dir/console.log)"
    failed=$((failed + 1))
elif [ "$passed" -eq 0 ] && [ "$failed" -eq 0 ]; then
    echo "FAILED  the guest ran no case (OMBRIX_VM_ONLY=${OMBRIX_VM_ONLY:-})"
    failed=1
fi
echo "vm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
