#!/usr/bin/env bash
# Transfers on a line paced at 9600 bit/s (the sim's --baud 9600, 10 bits a byte, half duplex).
# For each tool: wall time; the bound, the bytes that crossed the line both ways (the sim's
# --rx-dump and --tx-dump sizes; an echo is not counted again) x 10 / 9600; their ratio (target
# <= 1.01); the tool's CPU share of wall (target < 1 %); its peak resident memory (maximum RSS
# from /usr/bin/time; target < 4 MiB for restore). Also the times the tool was woken (voluntary
# context switches) and its CPU time per wake-up: where its CPU time goes.
# Where the time beyond the bound goes: the sim logs how long the free line waited for the PC
# ("turns": the times a byte of the tool came to a free line, mostly a command byte written
# after the echo of the one before) and for the handheld. Every turn costs at least this
# host's echo round trip on a pseudo-terminal, which bench/line_probe.cpp measures between two
# processes that do nothing else, before and after the transfers; "floor" is the ratio a tool
# that added nothing to the first of them would reach: (bound + turns x round trip) / bound.
# On a virtual machine that round trip moves with the host's load from minute to minute, so the
# floor is a guide taken at one moment, not a bound on the same run.
#   optionload 64 KiB (option-receive), lightload -w=0 64 KiB (light-receive), lightsave and
#   optionsave 64 KiB (light-send, option-send), backup and restore of the full data area of
#   393,216 bytes (backup-send, restore-receive), about 7-8 minutes each.
# --short: backup and restore move the header phase and the first 64 data blocks only; the sim
# then closes the line (its fault close=K) and the tool ends with "lost the line". Every data
# block of the full run has the same exchange and 512 bytes, so the ratio is that of the full
# run, slightly pessimistic: the two small header blocks weigh 2 of 66 blocks instead of 2 of 771.
# Usage: bench/paced.sh [--short] [--record FILE]

source "$(dirname "$0")/lib.sh"
bench_options "$@"
bench_prepare

kib64=65536
area=393216
short_blocks=64

random_file "$work/file64.bin" $kib64
random_file "$work/area.bin" $area

probe() {
    local line
    line=$("$bin/line-probe" --baud $baud --count 3000) || return 1
    echo "$line" | sed -n 's/.*mean=\([0-9.]*\).*/\1/p'
}
probe_before=$(probe || echo 0)
echo "echo round trip on a paced pseudo-terminal, beyond the byte time: mean $probe_before us"

printf '%-10s %9s %9s %8s %9s %8s %8s %8s %7s %8s %7s  %s\n' tool wall_s bound_s ratio cpu_share \
    rss_MiB wakes us/wake turns us/turn floor check

# paced TOOL ROLE SIM_FILE EXPECTED_FILE COMPARE_BYTES [FAULT] -- TOOL_ARGS...: one transfer.
# COMPARE_BYTES 0: the run is cut short by the fault and only the received prefix is compared.
paced() {
    local tool=$1 role=$2 sim_file=$3 expected=$4 compare=$5 fault=$6
    shift 7
    local fault_args=()
    [ -n "$fault" ] && fault_args=(--fault "$fault")
    sim_start "$tool" --baud $baud --timeout 30 "${fault_args[@]}" "$role" "$sim_file"
    local sim_of_tool=$sim_pid
    IRDEVICE=$pty_a timed_start "$tool" "$bin/$tool" "$@"
    local tool_status=0 sim_status=0
    wait_bounded "$timed_pid" 900 || tool_status=$?
    wait_bounded "$sim_of_tool" 15 || sim_status=$?
    timed_figures "$tool"

    local rx tx check=ok received
    rx=$(size "$work/$tool.rx")
    tx=$(size "$work/$tool.tx")
    received=$work/$tool.received
    if [ "$compare" -gt 0 ]; then
        if [ $tool_status -ne 0 ] || [ $sim_status -ne 0 ]; then
            check="FAILED (tool $tool_status, sim $sim_status)"
        elif ! cmp -s -n "$compare" "$expected" "$received"; then
            check="FAILED (the data differs)"
        fi
    else
        # Cut short: the tool must have seen the line close, the data so far must be right.
        local got
        got=$(size "$received")
        if ! grep -q 'lost the line' "$work/$tool.err2"; then
            check="FAILED (tool $tool_status: $(tail -n 1 "$work/$tool.err2"))"
        elif [ "$got" -lt $((short_blocks * 512)) ] || ! cmp -s -n "$got" "$expected" "$received"; then
            check="FAILED (received $got bytes, or they differ)"
        else
            check="ok, first $((got / 512)) data blocks"
        fi
    fi
    local bound ratio share mib per_wake idle_line idle_s turns per_turn floor
    bound=$(calc "($rx + $tx) * 10 / $baud")
    ratio=$(calc "$wall / $bound")
    share=$(calc "100 * $cpu / $wall")
    mib=$(calc "$rss / 1024")
    per_wake=$(calc "1e6 * $cpu / ($wakes + 1)")
    idle_line=$(grep -m 1 'line: idle' "$work/$tool.log" || true)
    idle_s=$(echo "$idle_line" | sed -n 's/.*idle \([0-9.]*\) s waiting for the PC.*/\1/p')
    turns=$(echo "$idle_line" | sed -n 's/.*for the PC (\([0-9]*\) times).*/\1/p')
    idle_s=${idle_s:-0}
    turns=${turns:-0}
    per_turn=$(calc "1e6 * $idle_s / ($turns + 0.000001)")
    floor=$(calc "($bound + $turns * $probe_before / 1e6) / $bound")
    printf '%-10s %9s %9.2f %8.4f %8.3f%% %8.2f %8s %8.1f %7s %8.1f %7.4f  %s (%s + %s bytes)\n' \
        "$tool" "$wall" "$bound" "$ratio" "$share" "$mib" "$wakes" "$per_wake" "$turns" \
        "$per_turn" "$floor" "$check" "$rx" "$tx"
    if [ "${check%%,*}" = ok ]; then
        record "paced: $tool wall" "$wall" s "-"
        record "paced: $tool bound" "$bound" s "-"
        record "paced: $tool wall/bound" "$ratio" "" "<=1.01"
        record "paced: $tool CPU share of wall" "$share" "%" "<1"
        record "paced: $tool CPU per wake-up" "$per_wake" us "-"
        record "paced: $tool turns (line waited for the tool)" "$turns" "" "-"
        record "paced: $tool line idle per turn" "$per_turn" us "-"
        record "paced: $tool floor wall/bound on this host" "$floor" "" "-"
        if [ "$tool" = restore ]; then
            record "paced: $tool peak RSS" "$mib" MiB "<4"
        else
            record "paced: $tool peak RSS" "$mib" MiB "-"
        fi
    else
        record "paced: $tool run" "FAILED" "" "ok"
    fi
}

paced optionload option-receive "$work/optionload.received" "$work/file64.bin" $kib64 "" -- \
    "$work/file64.bin"
paced lightload light-receive "$work/lightload.received" "$work/file64.bin" $kib64 "" -- \
    -w=0 "$work/file64.bin"
paced lightsave light-send "$work/file64.bin" "$work/file64.bin" $kib64 "" -- \
    "$work/lightsave.received"
paced optionsave option-send "$work/file64.bin" "$work/file64.bin" $kib64 "" -- \
    "$work/optionsave.received"
if [ $short = 1 ]; then
    # Block K = 3 is the first data block: close=K cuts the run after K - 3 whole data blocks.
    cut="close=$((short_blocks + 3))"
    paced backup backup-send "$work/area.bin" "$work/area.bin" 0 "$cut" -- "$work/backup.received"
    paced restore restore-receive "$work/restore.received" "$work/area.bin" 0 "$cut" -- \
        "$work/area.bin"
else
    paced backup backup-send "$work/area.bin" "$work/area.bin" $area "" -- "$work/backup.received"
    paced restore restore-receive "$work/restore.received" "$work/area.bin" $area "" -- \
        "$work/area.bin"
fi

probe_after=$(probe || echo 0)
echo "echo round trip on a paced pseudo-terminal, beyond the byte time: mean $probe_after us (after)"
record "paced: host echo round trip excess, before" "$probe_before" us "-"
record "paced: host echo round trip excess, after" "$probe_after" us "-"
