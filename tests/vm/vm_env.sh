# Shared by tests/vm/run.sh and bench/guest.sh: QEMU and its packages, the guest's initramfs, the
# boot, and the host's side of the guest's requests.
#
# The guest's serial ports: ttyS0 the console (a file), ttyS1 the line (a QEMU pty), ttyS2 the
# requests to this host (a pair of FIFOs), ttyS3 a terminal for the tools' standard input; the
# fifth UART slot (ttyS4, 8250.nr_uarts=5) has nothing behind it. The USB adapter's line is a
# pair of FIFOs: QEMU plugs the adapter in only while its line is open,
# and a pty is open only while someone holds its other side. For each case this host starts
# handheld-sim on a pseudo-terminal of its own and joins it to the port with socat. The guest
# asks for the sim after a listening tool has opened its port (the handheld speaks first, and a
# port nobody holds open loses what arrives) and before a sending tool starts (so that nothing
# it sends is lost).

vm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
vm_build=${OMBRIX_VM_BUILD:-$vm_root/build-vm}
vm_bin=${OMBRIX_VM_BIN:-$vm_root/build/bin}
vm_tools=(lightload lightsave optionload optionsave backup restore ports)
source "$vm_root/scripts/common.sh"  # make_data, sim_pty, configure

mkdir -p "$vm_build"

# Installs qemu-system-x86 and socat when they are missing and this is root; returns 1 after
# printing the skip line when that cannot be done.
vm_require_host() {
    command -v qemu-system-x86_64 >/dev/null && command -v socat >/dev/null && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "vm: skipped (qemu-system-x86 or socat missing, and not root to install them)"
        return 1
    fi
    local log=$vm_build/apt.log
    if ! { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y \
        --no-install-recommends qemu-system-x86 socat; } >"$log" 2>&1; then
        echo "vm: skipped (qemu-system-x86 could not be installed from the registry; $log)"
        return 1
    fi
}

# The six tools and handheld-sim, built in build/ when they are not there yet.
vm_require_tools() {
    local missing=0 tool
    for tool in "${vm_tools[@]}" handheld-sim; do
        [ -x "$vm_bin/$tool" ] || missing=1
    done
    [ "$missing" -eq 0 ] && return 0
    (cd "$vm_root" && configure build && cmake --build build -j 4 --target "${vm_tools[@]}" \
        handheld-sim) >"$vm_build/tools-build.log" 2>&1 ||
        { echo "vm: the tools did not build ($vm_build/tools-build.log)" >&2; return 1; }
}

# The kernel package that linux-image-amd64 points at, and busybox-static: downloaded once into
# packages/ and unpacked beside it. Prints the skip line when the registry cannot give them.
vm_fetch_packages() {
    local packages=$vm_build/packages log=$vm_build/apt.log
    mkdir -p "$packages"
    if ! ls "$packages"/linux-image-*.deb >/dev/null 2>&1 ||
        ! ls "$packages"/busybox-static_*.deb >/dev/null 2>&1; then
        local kernel
        kernel=$(apt-cache depends linux-image-amd64 2>>"$log" |
            awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
        if [ -z "$kernel" ]; then
            apt-get update >>"$log" 2>&1
            kernel=$(apt-cache depends linux-image-amd64 2>>"$log" |
                awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
        fi
        [ -n "$kernel" ] || { echo "vm: skipped (no kernel package in the registry; $log)"; return 1; }
        (cd "$packages" && apt-get download "$kernel" busybox-static) >>"$log" 2>&1 ||
            { echo "vm: skipped (the kernel and busybox could not be downloaded; $log)"; return 1; }
    fi
    if [ ! -d "$packages/kernel/boot" ]; then
        rm -rf "$packages/kernel" "$packages/busybox"
        dpkg-deb -x "$(ls "$packages"/linux-image-*.deb | tail -n 1)" "$packages/kernel" &&
            dpkg-deb -x "$(ls "$packages"/busybox-static_*.deb | tail -n 1)" "$packages/busybox" ||
            { echo "vm: skipped (the packages did not unpack)"; rm -rf "$packages/kernel"; return 1; }
    fi
    vm_kernel=$(ls "$packages"/kernel/boot/vmlinuz-* | tail -n 1)
    vm_modules=$(ls -d "$packages"/kernel/lib/modules/* | tail -n 1)
}

# The files the cases send: small.bin (a light or option file's data), small.ld (the same with
# its end mark, as a loading tool sends it), bench.ld (8 KiB and its end mark) and area.bin (a
# whole data area).
vm_make_data() {
    local data=$1
    mkdir -p "$data"
    make_data "$data/small.bin" 1300 || return 1
    { cat "$data/small.bin"; printf '\032'; } >"$data/small.ld"
    make_data "$data/bench.bin" 8192 || return 1
    { cat "$data/bench.bin"; printf '\032'; } >"$data/bench.ld"
    make_data "$data/area.bin" 393216
}

# vm_make_initramfs OUT DATA GUEST-MODE: busybox, the USB modules, the tools with their
# libraries, the data and tests/vm/guest.sh as /init; GUEST-MODE (cases or bench) is what the
# guest runs.
vm_make_initramfs() {
    local out=$1 data=$2 mode=$3 tree
    tree=$(dirname "$out")/tree
    rm -rf "$tree"
    mkdir -p "$tree"/{bin,opt/bin,lib/modules,data,proc,sys,dev,tmp,work,etc}
    cp "$vm_build/packages/busybox/bin/busybox" "$tree/bin/busybox"
    local module
    for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
        local found
        found=$(find "$vm_modules/kernel" -name "$module.ko*" | head -n 1)
        [ -n "$found" ] || { echo "vm: no module $module in the kernel package" >&2; return 1; }
        cp "$found" "$tree/lib/modules/"
        echo "$(basename "$found")" >>"$tree/lib/modules/order"
    done
    local tool library
    for tool in "${vm_tools[@]}"; do
        cp "$vm_bin/$tool" "$tree/opt/bin/"
        for library in $(ldd "$vm_bin/$tool" | awk '/=> \// {print $3} /^\t\// {print $1}'); do
            mkdir -p "$tree$(dirname "$library")"
            cp -L "$library" "$tree$library"
        done
    done
    # The dynamic loader is found by the path written into the programs.
    cp "$data"/* "$tree/data/"
    cp "$vm_root/tests/vm/guest.sh" "$tree/init"
    chmod 755 "$tree/init"
    echo "$mode" >"$tree/etc/mode"
    # OMBRIX_VM_ONLY: the names of the cases to run, blank-separated (default all).
    : >"$tree/etc/only"
    [ -z "${OMBRIX_VM_ONLY:-}" ] || printf '%s\n' $OMBRIX_VM_ONLY >"$tree/etc/only"
    # OMBRIX_VM_LONG=1: also backup and restore of a whole area over ttyS1 (many minutes).
    echo "${OMBRIX_VM_LONG:-0}" >"$tree/etc/long"
    echo "${OMBRIX_VM_RUNS:-3}" >"$tree/etc/runs"
    printf 'root:x:0:0::/:/bin/sh\ntester:x:1000:1000::/work:/bin/sh\n' >"$tree/etc/passwd"
    printf 'root:x:0:\ntester:x:1000:\n' >"$tree/etc/group"
    # busybox makes the archive: no cpio needed on the host.
    (cd "$tree" && find . | "$vm_build/packages/busybox/bin/busybox" cpio -o -H newc 2>/dev/null |
        gzip -1) >"$out"
}

# vm_boot DIR: starts QEMU in the background under software emulation; sets vm_line_pty (QEMU's
# pseudo-terminal for ttyS1) and opens the request line on file descriptors 7 (from the guest)
# and 8 (to it), the monitor on 9 (its output) and 10 (commands).
vm_boot() {
    local dir=$1
    rm -f "$dir"/{ctl,usb,monitor}.{in,out}
    mkfifo "$dir"/{ctl,usb,monitor}.{in,out}
    qemu-system-x86_64 -machine pc -accel tcg -m 256 -smp 1 -display none -no-reboot \
        -kernel "$vm_kernel" -initrd "$dir/initramfs.gz" \
        -append "console=ttyS0 quiet loglevel=3 panic=-1 8250.nr_uarts=5" \
        -serial "file:$dir/console.log" \
        -chardev pty,id=line -serial chardev:line \
        -serial "pipe:$dir/ctl" -serial null \
        -device qemu-xhci,id=xhci -chardev "pipe,id=usbline,path=$dir/usb" \
        -device usb-serial,bus=xhci.0,id=adapter,chardev=usbline \
        -monitor "pipe:$dir/monitor" >"$dir/qemu.out" 2>"$dir/qemu.err" &
    # Read-write opens: a FIFO's open never waits for QEMU then, even when it did not start.
    exec 7<>"$dir/ctl.out" 8<>"$dir/ctl.in" 9<>"$dir/monitor.out" 10<>"$dir/monitor.in"
    # QEMU names its pseudo-terminals when the monitor is asked.
    vm_line_pty=""
    printf 'info chardev\n' >&10
    local line
    while IFS= read -r -t 10 line <&9; do
        line=${line%$'\r'}
        case $line in
            "line: filename=pty:"*) vm_line_pty=${line#*pty:} ;;
        esac
        [ -n "$vm_line_pty" ] && return 0
    done
    return 1
}

vm_stop() {
    local pid
    for pid in $(jobs -p); do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
}

vm_reply() {
    printf '%s\n' "$*" >&8
}

# SIM CASE PORT ROLE FILE [SIM-OPTIONS...]: a sim for the case, its pseudo-terminal joined to
# the port's (line or usb). A receiving role writes received.bin in the case's folder, compared
# at DONE with FILE; FILE "-" is none (the silent role).
vm_sim_start() {
    local name=$1 port=$2 role=$3 file=$4
    shift 4
    local dir=$vm_run_dir/$name
    mkdir -p "$dir"
    local target=$vm_run_dir/data/$file
    case $role in
        *-receive) target=$dir/received.bin expected[$name]=$vm_run_dir/data/$file ;;
        *) expected[$name]="" ;;
    esac
    local role_args=("$role" "$target")
    [ "$file" == - ] && role_args=("$role")
    timeout 1500 "$vm_bin/handheld-sim" --timeout 30 --log "$dir/sim.log" \
        --rx-dump "$dir/rx.bin" --tx-dump "$dir/tx.bin" "$@" "${role_args[@]}" \
        >"$dir/sim.out" 2>"$dir/sim.err" &
    sim_pid[$name]=$!
    local pty
    pty=$(sim_pty "$dir/sim.out") || { vm_reply "ERROR the sim printed no PTY line"; return; }
    if [ "$port" == usb ]; then
        # What the adapter sent while no sim listened belongs to no case.
        timeout 0.2 cat "$vm_run_dir/usb.out" >/dev/null
        socat -b 4096 "open:$pty,raw,echo=0" \
            "open:$vm_run_dir/usb.out,rdonly!!open:$vm_run_dir/usb.in,wronly" 2>"$dir/socat.err" &
        bridge_pid[$name]=$!
    else
        socat -b 4096 "open:$pty,raw,echo=0" "open:$vm_line_pty,raw,echo=0" 2>"$dir/socat.err" &
        bridge_pid[$name]=$!
        # QEMU looks for its pseudo-terminal's other side once a second.
        sleep 1.1
    fi
    vm_reply OK
}

# DONE CASE [kill]: waits for the case's sim (or ends it) and answers "SIM status same|differs|-
# acks", acks being the commands ACK the sim received.
vm_sim_done() {
    local name=$1 how=${2:-wait}
    local dir=$vm_run_dir/$name pid=${sim_pid[$name]:-}
    [ -n "$pid" ] || { vm_reply "ERROR no sim for $name"; return; }
    [ "$how" == kill ] && kill "$pid" 2>/dev/null
    # The tool has ended: its last bytes left with its close, and the line closes as it would.
    sleep 0.2
    kill "${bridge_pid[$name]}" 2>/dev/null
    wait "${bridge_pid[$name]}" 2>/dev/null
    wait "$pid"
    local status=$?
    local same=-
    if [ -n "${expected[$name]}" ]; then
        same=differs
        cmp -s "${expected[$name]}" "$dir/received.bin" && same=same
    fi
    local acks
    acks=$(grep -c 'rx CMD ACK' "$dir/sim.log" 2>/dev/null)
    vm_reply "SIM $status $same ${acks:-0}"
}

# vm_serve DIR SECONDS: answers the guest's requests until it says END; 1 when the guest goes
# silent for SECONDS or QEMU ends first. RESULT lines are printed and counted in passed/failed;
# RECORD lines are handed to vm_record when that is defined.
vm_serve() {
    vm_run_dir=$1
    local limit=$2 line verb
    declare -gA sim_pid=() bridge_pid=() expected=()
    while :; do
        if ! IFS= read -r -t "$limit" line <&7; then
            return 1
        fi
        line=${line%$'\r'}
        read -r verb _ <<<"$line"
        case $verb in
            SIM) vm_sim_start ${line#SIM } ;;
            DONE) vm_sim_done ${line#DONE } ;;
            PULL)
                printf 'device_del adapter\n' >&10
                vm_reply OK
                ;;
            RESULT)
                local text=${line#RESULT }
                echo "$text"
                if [[ $text == ok* ]]; then
                    passed=$((passed + 1))
                else
                    failed=$((failed + 1))
                fi
                vm_reply OK
                ;;
            RECORD)
                declare -F vm_record >/dev/null && vm_record ${line#RECORD }
                vm_reply OK
                ;;
            END)
                vm_reply OK
                return 0
                ;;
            *) ;;  # the guest's console noise before it took the line
        esac
    done
}
