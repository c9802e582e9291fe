#!/bin/busybox sh
# The guest's init: brings up busybox and the USB serial driver, then runs the cases (or the
# benchmark) against the sims that the host starts on request over ttyS2, and powers off.
# Requests: "SIM CASE PORT ROLE FILE [OPTIONS]" (answer OK), "DONE CASE [kill]" (answer
# "SIM status same|differs|- acks"), "PULL" (the USB adapter is removed), "RESULT ok|FAILED ...",
# "RECORD ...", "END".

/bin/busybox --install -s /bin
export PATH=/bin:/opt/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /lib/modules/order); do
    insmod "/lib/modules/$module"
done

line=/dev/ttyS1
usb=/dev/ttyUSB0
trigger=/sys/class/tty/ttyS1/rx_trig_bytes
latency=/sys/class/tty/ttyUSB0/device/latency_timer
export AUXDEVICE=/nonexistent

stty -F /dev/ttyS2 raw -echo 115200
exec 3<>/dev/ttyS2

# ask REQUEST...: one request to the host; its answer in reply. A sim asked for is remembered
# until its DONE, so that a failed case can end it.
ask() {
    [ "$1" = SIM ] && sim_open=$2
    echo "$*" >&3
    IFS= read -r reply <&3
}

report() {
    ask RESULT "$@"
}

# The adapter enumerates in the background: give it half a minute on a slow host.
for _ in $(seq 300); do
    [ -e "$usb" ] && break
    usleep 100000
done
[ -e "$usb" ] || { echo "no $usb after 30 s:"; dmesg | tail -n 30; } >/dev/ttyS0

# start_tool CASE DEVICE TOOL ARGS...: the tool in the case's folder, in the background, with its
# standard input from $stdin (default /dev/null), as the user $runner (default root); sets pid.
start_tool() {
    dir=/work/$1
    device=$2
    shift 2
    mkdir -p "$dir"
    chmod 777 "$dir"
    tool_started=$(cut -d ' ' -f 1 /proc/uptime)
    (
        cd "$dir" && export IRDEVICE="$device" || exit 125
        if [ -n "$runner" ]; then
            exec su -s /bin/sh "$runner" -c 'exec "$@"' sh "$@" <"${stdin:-/dev/null}" >out 2>err
        fi
        exec "$@" <"${stdin:-/dev/null}" >out 2>err
    ) &
    pid=$!
}

# wait_open PID DEVICE: until the process holds the device open (10 s at most); sets why when
# it does not.
wait_open() {
    for _ in $(seq 200); do
        for fd in /proc/$1/fd/*; do
            [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
        done
        kill -0 "$1" 2>/dev/null || break
        usleep 50000
    done
    why="the tool never opened $2: $(tail -n 2 "$dir/err" | tr '\n' ' ')"
    return 1
}

# wait_tool PID SECONDS: sets status and tool_ended (the guest's uptime); kills the tool and sets
# status 124 after SECONDS.
wait_tool() {
    ( sleep "$2"; kill -KILL "$1" 2>/dev/null ) &
    watchdog=$!
    wait "$1"
    status=$?
    tool_ended=$(cut -d ' ' -f 1 /proc/uptime)
    kill "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
    [ "$status" -eq 137 ] && status=124
}

# The sim's verdict from the answer to DONE: sim_status, sim_same, sim_acks.
sim_done() {
    sim_open=""
    ask DONE "$@"
    set -- $reply
    sim_status=$2 sim_same=$3 sim_acks=$4
}

fail() {
    why=$*
    return 1
}

# lines FILE: the count of lines of the tool's standard error stream.
lines() {
    wc -l <"$1" | tr -d ' '
}

# transfer NAME PORT DEVICE ROLE FILE TIME TOOL ARGS...: one whole transfer. A sending tool
# (its role receives) gets its sim first; a receiving tool opens the port first.
transfer() {
    name=$1 port=$2 dev=$3 role=$4 file=$5 seconds=$6
    shift 6
    case $role in
        *-receive)
            ask SIM "$name" "$port" "$role" "$file" $sim_options
            [ "$reply" = OK ] || fail "sim: $reply" || return 1
            start_tool "$name" "$dev" "$@"
            ;;
        *)
            start_tool "$name" "$dev" "$@"
            wait_open "$pid" "$dev" || return 1
            ask SIM "$name" "$port" "$role" "$file" $sim_options
            [ "$reply" = OK ] || fail "sim: $reply" || return 1
            ;;
    esac
    wait_tool "$pid" "$seconds"
    sim_done "$name"
    [ "$status" -eq 0 ] || fail "status $status: $(tail -n 1 "$dir/err")" || return 1
    [ "$sim_status" -eq 0 ] || fail "sim status $sim_status" || return 1
    # As root the tool gets the fastest receive path, and says nothing about it.
    [ -n "$runner" ] || ! grep -q "holds received bytes" "$dir/err" ||
        fail "$(grep "holds received bytes" "$dir/err")" || return 1
    case $role in
        *-receive) [ "$sim_same" = same ] || fail "the sim received another file" || return 1 ;;
        *) cmp -s "/data/$file" "$dir/received.bin" || fail "received.bin differs" || return 1 ;;
    esac
}

# check NAME FUNCTION ARGS...: runs a case and reports it.
check() {
    case_name=$1
    shift
    if [ -s /etc/only ] && ! grep -qx "$case_name" /etc/only; then
        return
    fi
    why=""
    started=$(date +%s)
    pid="" sim_open=""
    if "$@"; then
        report "ok      $case_name ($(($(date +%s) - started)) s)"
    else
        report "FAILED  $case_name: $why"
        # Leave the ports free for the next case.
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
        [ -n "$sim_open" ] && sim_done "$sim_open" kill
    fi
}

# setting_case NAME PORT DEVICE SETTING START WANT TOOL ROLE: with the port's sysfs SETTING at
# START, a receiving tool under which it reads WANT while it runs, and START once it has ended.
setting_case() {
    name=$1 port=$2 dev=$3 setting=$4 start=$5 want=$6 tool=$7 role=$8
    echo "$start" >"$setting"
    before=$(cat "$setting")
    [ "$before" -gt "$want" ] || fail "the port starts at $before already" || return 1
    start_tool "$name" "$dev" "$tool" received.bin
    wait_open "$pid" "$dev" || return 1
    during=$(cat "$setting")
    ask SIM "$name" "$port" "$role" small.bin --baud 9600
    wait_tool "$pid" 30
    sim_done "$name"
    after=$(cat "$setting")
    [ "$status" -eq 0 ] || fail "status $status: $(tail -n 1 "$dir/err")" || return 1
    [ "$during" -eq "$want" ] || fail "$during while the tool ran" || return 1
    [ "$after" -eq "$before" ] || fail "$after after the tool, $before before" || return 1
    [ "$(lines "$dir/err")" -eq 1 ] || fail "more than the banner: $(cat "$dir/err")" || return 1
    cmp -s /data/small.bin "$dir/received.bin" || fail "received.bin differs"
}

# A user who may not change the trigger: one line after the banner says what it costs, and the
# transfer still succeeds.
warning_case() {
    chmod 666 "$line"
    runner=tester
    transfer warning_case line "$line" option-receive small.ld 60 optionload /data/small.ld
    result=$?
    runner=""
    chmod 660 "$line"
    [ "$result" -eq 0 ] || return 1
    expected="optionload: $line holds received bytes for 4 ms; a restore will take about 1.03 times its line time; see LATENCY in the manual"
    [ "$(sed -n 2p "$dir/err")" = "$expected" ] || fail "line 2: $(sed -n 2p "$dir/err")"
}

# Two tools on one port: the second is refused, the first completes.
shared_port_case() {
    start_tool shared_port "$line" optionsave received.bin
    first=$pid
    wait_open "$first" "$line" || return 1
    mkdir -p /work/second
    (cd /work/second && IRDEVICE=$line lightsave other.bin </dev/null >out 2>err)
    second=$?
    ask SIM shared_port line option-send small.bin --baud 9600
    wait_tool "$first" 30
    sim_done shared_port
    [ "$second" -eq 1 ] || fail "the second tool's status $second" || return 1
    [ "$(sed -n 2,5p /work/second/err)" = "Can't open $line
lightsave: $line: in use by another program: optionsave (pid $first)
lightsave: cannot open tty $line
lightsave: close the program that holds $line and try again" ] ||
        fail "the second tool said: $(cat /work/second/err)" || return 1
    [ "$status" -eq 0 ] || fail "the first tool's status $status" || return 1
    cmp -s /data/small.bin /work/shared_port/received.bin || fail "the first tool's file differs"
}

# A key (a byte on standard input) while the tool waits on a silent line: status 1 and the key's
# line.
key_case() {
    mkfifo /tmp/keys
    stdin=/tmp/keys
    start_tool key_press "$line" lightsave received.bin
    stdin=""
    exec 4>/tmp/keys
    wait_open "$pid" "$line" || return 1
    printf x >&4
    wait_tool "$pid" 10
    exec 4>&-
    [ "$status" -eq 1 ] || fail "status $status" || return 1
    [ "$(lines "$dir/err")" -eq 2 ] || fail "more than the banner and the key's line: $(cat "$dir/err")" || return 1
    [ "$(sed -n 2p "$dir/err")" = "lightsave: a key press ended the transfer" ] ||
        fail "line 2: $(sed -n 2p "$dir/err")" || return 1
    # nothing received: nothing left behind
    [ -z "$(ls "$dir" | grep received.bin)" ] || fail "left: $(ls "$dir" | grep received.bin)"
}

# SIGTERM while the tool waits, its standard input a terminal: status 1, the signal's line, the
# terminal's settings as before.
sigterm_case() {
    exec 5<>/dev/ttyS3
    stty -F /dev/ttyS3 sane
    before=$(stty -g -F /dev/ttyS3)
    stdin=/dev/ttyS3
    start_tool sigterm "$line" lightsave received.bin
    stdin=""
    wait_open "$pid" "$line" || return 1
    during=$(stty -g -F /dev/ttyS3)
    kill -TERM "$pid"
    wait_tool "$pid" 10
    after=$(stty -g -F /dev/ttyS3)
    exec 5>&-
    [ "$status" -eq 1 ] || fail "status $status" || return 1
    [ "$during" != "$before" ] || fail "the terminal was not switched while the tool ran" || return 1
    [ "$after" = "$before" ] || fail "the terminal was not restored" || return 1
    [ "$(lines "$dir/err")" -eq 2 ] || fail "more than the banner and the signal's line: $(cat "$dir/err")" ||
        return 1
    [ "$(sed -n 2p "$dir/err")" = "lightsave: SIGTERM ended the transfer" ] ||
        fail "line 2: $(sed -n 2p "$dir/err")"
}

# The adapter pulled out mid-backup: the line-lost message, status 1, the line that says where
# the bytes received are, and received.bin.part holds exactly the blocks acknowledged; the old
# received.bin is as it was.
unplug_case() {
    mkdir -p /work/unplug
    printf 'the last good backup\n' >/work/unplug/received.bin
    start_tool unplug "$usb" backup received.bin
    wait_open "$pid" "$usb" || return 1
    ask SIM unplug usb backup-send area.bin --baud 115200
    for _ in $(seq 400); do
        # the file being written: received.bin.part. and six letters
        [ "$(cat "$dir"/received.bin.part.?????? 2>/dev/null | wc -c)" -ge 16384 ] && break
        usleep 50000
    done
    ask PULL
    wait_tool "$pid" 20
    sim_done unplug kill
    [ "$status" -eq 1 ] || fail "status $status" || return 1
    message=$(tail -n 2 "$dir/err" | head -n 1)
    case $message in
        "backup: lost the line on $usb ("*")") ;;
        *) fail "message: $message"; return 1 ;;
    esac
    [ "$(cat "$dir/received.bin")" = "the last good backup" ] || fail "the old file changed" ||
        return 1
    ls "$dir"/received.bin.part.?????? >/dev/null 2>&1 && fail "a file left being written" && return 1
    size=$(stat -c %s "$dir/received.bin.part")
    [ "$(tail -n 1 "$dir/err")" = "backup: the $size bytes received are kept in received.bin.part" ] ||
        fail "last line: $(tail -n 1 "$dir/err")" || return 1
    blocks=$((size / 512))
    data_acks=$((sim_acks - 2))  # the two header blocks are acknowledged too
    [ $((blocks * 512)) -eq "$size" ] || fail "$size bytes: not whole blocks" || return 1
    [ "$blocks" -lt 768 ] || fail "the whole area arrived before the pull" || return 1
    # The last block may be written and its ACK lost with the adapter.
    [ "$blocks" -eq "$data_acks" ] || [ "$blocks" -eq $((data_acks + 1)) ] ||
        fail "$blocks blocks in the file, $data_acks acknowledged" || return 1
    head -c "$size" /data/area.bin | cmp -s - "$dir/received.bin.part" ||
        fail "the file is no prefix"
}

# A backup from a handheld whose area holds only small.bin: every block crosses the line, the
# tool says the area is short and ends with status 1, as on a pty, and what came is kept as
# received.bin.part.
short_backup_case() {
    start_tool ttyS1_backup_short "$line" backup received.bin
    wait_open "$pid" "$line" || return 1
    ask SIM ttyS1_backup_short line backup-send small.bin $sim_options
    [ "$reply" = OK ] || fail "sim: $reply" || return 1
    wait_tool "$pid" 240
    sim_done ttyS1_backup_short
    size=$(stat -c %s /data/small.bin)
    expected="backup: the handheld ended the backup after 769 blocks; the file holds $size bytes"
    [ "$status" -eq 1 ] || fail "status $status" || return 1
    kept="backup: the $size bytes received are kept in received.bin.part"
    [ "$(tail -n 2 "$dir/err")" = "$expected
$kept" ] || fail "last lines: $(tail -n 2 "$dir/err")" || return 1
    [ "$sim_status" -eq 0 ] || fail "sim status $sim_status" || return 1
    [ ! -e "$dir/received.bin" ] || fail "a short backup took the file's name" || return 1
    cmp -s /data/small.bin "$dir/received.bin.part" || fail "received.bin.part differs"
}

# The listing as the kernel's drivers give it: the 16550A on ttyS1 with its receive trigger, the
# FTDI adapter with its ids and latency timer, and ttyS4, a UART slot with nothing behind it
# (ttyS3 is the tools' terminal here), only with -a.
ports_list_case() {
    dir=/work/ports_list
    mkdir -p "$dir"
    # The driver's defaults on real hardware; QEMU's adapter reports a timer of 0 ms.
    echo 8 >"$trigger"
    echo 16 >"$latency"
    ports >"$dir/list" 2>"$dir/err" || fail "status $?: $(cat "$dir/err")" || return 1
    ports -a >"$dir/all" 2>>"$dir/err" || fail "-a: $(cat "$dir/err")" || return 1
    [ ! -s "$dir/err" ] || fail "said: $(cat "$dir/err")" || return 1
    grep -qxF "$line: driver 8250 (16550A at 0x2F8); holds a lone received byte 4 ms (receive trigger 8 bytes); the tools set the trigger to 1 while they run; you may open it; not in use" "$dir/list" ||
        fail "ttyS1: $(grep "^$line:" "$dir/list")" || return 1
    grep -qE "^$usb: driver ftdi_sio; USB 0403:6001 .*; holds received bytes up to 16 ms \(latency timer\); the tools ask for 1 ms while they run; you may open it; not in use\$" "$dir/list" ||
        fail "ttyUSB0: $(grep "^$usb:" "$dir/list")" || return 1
    ! grep -q "^/dev/ttyS4:" "$dir/list" || fail "ttyS4 listed without -a" || return 1
    grep -qxF "/dev/ttyS4: nothing behind it; driver 8250 (unknown at 0x0)" "$dir/all" ||
        fail "-a: $(grep "^/dev/ttyS4:" "$dir/all")"
}

# ports DEVICE over the kernel's driver to an echoing sim: the echo, and a round trip no shorter
# than the byte's own line time.
ports_line_case() {
    name=$1 port=$2 dev=$3
    ask SIM "$name" "$port" silent - --baud 9600
    [ "$reply" = OK ] || fail "sim: $reply" || return 1
    dir=/work/$name
    mkdir -p "$dir"
    (cd "$dir" && ports "$dev" >out 2>err)
    status=$?
    sim_done "$name" kill
    [ "$status" -eq 0 ] || fail "status $status: $(cat "$dir/err")" || return 1
    [ "$(sed -n 1p "$dir/out")" = "$dev: echoes: an infrared adapter or a line with echo; use IRDEVICE=$dev" ] ||
        fail "said: $(cat "$dir/out" "$dir/err")" || return 1
    trip=$(sed -n "s|^$dev: round trip \([0-9.]*\) ms (the median of [0-9]*); a full restore will take about [0-9.]* times its line time here\$|\1|p" "$dir/out")
    [ -n "$trip" ] || fail "no round trip: $(cat "$dir/out")" || return 1
    awk -v t="$trip" 'BEGIN { exit !(t >= 1.0) }' || fail "a round trip of $trip ms"
}

run_cases() {
    runner=""
    sim_options="--baud 9600"
    check ports_lists_ttyS1_the_adapter_and_an_empty_uart ports_list_case
    check ports_tests_ttyS1 ports_line_case ports_ttyS1 line "$line"
    check ports_tests_the_adapter ports_line_case ports_usb usb "$usb"
    check ttyS1_lightload transfer ttyS1_lightload line "$line" light-receive small.ld 60 lightload -w=0 /data/small.ld
    check ttyS1_lightsave transfer ttyS1_lightsave line "$line" light-send small.bin 60 lightsave received.bin
    check ttyS1_optionload transfer ttyS1_optionload line "$line" option-receive small.ld 60 optionload /data/small.ld
    check ttyS1_optionsave transfer ttyS1_optionsave line "$line" option-send small.bin 60 optionsave received.bin
    check trigger_1_while_running setting_case trigger line "$line" "$trigger" 8 1 lightsave light-send
    check warning_when_the_trigger_stays warning_case
    check two_tools_on_ttyS1 shared_port_case
    check key_press_ends_the_wait key_case
    check sigterm_restores_the_terminal sigterm_case
    check usb_optionload transfer usb_optionload usb "$usb" option-receive small.ld 60 optionload /data/small.ld
    check usb_latency_1_ms_while_running setting_case latency usb "$usb" "$latency" 16 1 optionsave option-send
    # A whole data area, unpaced: the line speed is not what these are about.
    sim_options=""
    check usb_backup transfer usb_backup usb "$usb" backup-send area.bin 240 backup received.bin
    check usb_unplugged_mid_backup unplug_case
    # Backup and restore over ttyS1 with a small file: all 769 blocks of each phase, most of them
    # empty, cross the 8250 driver; restore warns that the file is no whole area and ends with 0.
    check ttyS1_backup_short short_backup_case
    check ttyS1_restore_short transfer ttyS1_restore_short line "$line" restore-receive small.bin 240 restore /data/small.bin
    # QEMU's 16550 takes one byte per turn of its main loop at trigger 1, a millisecond or more
    # on a busy host: a whole area over ttyS1 takes minutes even unpaced, so these run on request.
    if [ "$(cat /etc/long)" = 1 ]; then
        check ttyS1_backup transfer ttyS1_backup line "$line" backup-send area.bin 1200 backup received.bin
        check ttyS1_restore transfer ttyS1_restore line "$line" restore-receive area.bin 1200 restore /data/area.bin
    fi
}

# The benchmark: optionload of 8 KiB at 9600 bit/s, three runs each with the trigger forced to 8
# (a user who may not change it), forced to 1, and the tool's own settings from 8.
run_bench() {
    sim_options="--baud 9600"
    chmod 666 "$line"
    for run in $(seq "$(cat /etc/runs)"); do
        for setting in forced_8 forced_1 own; do
            case $setting in
                forced_8) echo 8 >"$trigger"; runner=tester ;;
                forced_1) echo 1 >"$trigger"; runner=tester ;;
                own) echo 8 >"$trigger"; runner="" ;;
            esac
            name=bench_${setting}_$run
            if transfer "$name" line "$line" option-receive bench.ld 120 optionload /data/bench.ld; then
                ask RECORD "$name" "$setting" "$(echo "$tool_started $tool_ended" | awk '{printf "%.2f", $2 - $1}')"
            else
                ask RECORD "$name" "$setting" FAILED
                report "FAILED  $name: $why"
            fi
        done
    done
}

if [ "$(cat /etc/mode)" = bench ]; then
    run_bench
else
    run_cases
fi
ask END
poweroff -f
