#!/usr/bin/env bash
# Transfers on a line paced at 9600 bit/s (the sim's --baud 9600, 10 bits a byte, half duplex),
# behind each of the adapters that the sim models on the PC's side: none, a USB adapter's
# latency timer of 1, 4 and 16 ms (--latency), a 16550's receive FIFO at trigger 8 (--fifo 8).
# For each tool and adapter: wall time; the bound, the bytes that crossed the line both ways
# (the sim's --rx-dump and --tx-dump sizes; an echo is not counted again) x 10 / 9600; their
# ratio (target <= 1.01 without an adapter, <= 1.08 behind one); the tool's CPU share of wall
# (target < 0.5 %); its peak resident memory (maximum RSS from /usr/bin/time). Also the times
# the tool was woken (voluntary context switches) and its CPU time per wake-up.
# Where the time beyond the bound goes: the sim logs how long the free line waited for the PC
# ("turns": the times a byte of the tool came to a free line, mostly a byte written after the
# echoes or the answer it waited for). Behind an adapter every turn also waits for the adapter
# to hand the bytes on. Every turn costs at least this host's echo round trip on a
# pseudo-terminal, which bench/line_probe.cpp measures between two processes that do nothing
# else, before and after the transfers; "floor" is the ratio a tool that added nothing to the
# first of them would reach without an adapter: (bound + turns x round trip) / bound.
#   optionload 64 KiB (option-receive), lightload -w=0 64 KiB (light-receive), lightsave and
#   optionsave 64 KiB (light-send, option-send), about 70 s each; backup and restore
#   (backup-send, restore-receive): the header phase and the first 64 data blocks, about 36 s
#   each (the sim then closes the line, its fault close=K, and the tool ends with "lost the
#   line"; every data block has the same exchange and 512 bytes, so the ratio is that of a whole
#   area, slightly pessimistic: the two small header blocks weigh 2 of 66 blocks, not 2 of 771).
# --whole: backup and restore move the whole data area of 393,216 bytes, about 8 minutes each.
# --whole-restore MS: adds one whole restore behind the latency timer of MS ms.
# --short: only the adapters none and 16 ms.
# --before DIR: runs every transfer also with the tools of DIR/bin (a build of an earlier
#   commit), side by side with these, each figure recorded as "before" and "after". The sim
#   is always this build's.
# --jobs N: transfers at a time (default 6; each sleeps on its line nearly all the time).
# Usage: bench/paced.sh [--short] [--whole] [--whole-restore MS] [--before DIR] [--jobs N]
#                       [--record FILE]

source "$(dirname "$0")/lib.sh"
whole=0
whole_restore=""
jobs=6
rest=()
while [ $# -gt 0 ]; do
    case $1 in
        --whole)
            whole=1
            shift
            ;;
        --whole-restore)
            whole_restore=$2
            shift 2
            ;;
        --jobs)
            jobs=$2
            shift 2
            ;;
        *)
            rest+=("$1")
            shift
            ;;
    esac
done
takes_before=1
bench_options "${rest[@]}"
bench_prepare

kib64=65536
area=393216
short_blocks=64
adapters=("none" "latency=1" "latency=4" "latency=16" "fifo=8")
[ $short = 1 ] && adapters=("none" "latency=16")
builds=("after:$bin")
[ -n "$before" ] && builds=("before:$before/bin" "after:$bin")

random_file "$work/file64.bin" $kib64
random_file "$work/area.bin" $area
lines=$work/lines
mkdir -p "$lines"

probe() {
    local line
    line=$("$bin/line-probe" --baud $baud --count 3000) || return 1
    echo "$line" | sed -n 's/.*mean=\([0-9.]*\).*/\1/p'
}
probe_before=$(probe || echo 0)
echo "echo round trip on a paced pseudo-terminal, beyond the byte time: mean $probe_before us"

# adapter_args SETTING: the sim's options for an adapter setting.
adapter_args() {
    case $1 in
        latency=*) echo "--latency ${1#latency=}" ;;
        fifo=*) echo "--fifo ${1#fifo=}" ;;
        *) echo "" ;;
    esac
}

# adapter_name SETTING: how the figures name it.
adapter_name() {
    case $1 in
        latency=*) echo "${1#latency=} ms" ;;
        fifo=*) echo "fifo ${1#fifo=}" ;;
        *) echo "no adapter" ;;
    esac
}

# paced ID BUILD:BIN ADAPTER TOOL ROLE SIM_FILE EXPECTED_FILE COMPARE_BYTES [FAULT] -- ARGS...:
# one transfer; its line of the table goes to $work/lines/ID. COMPARE_BYTES 0: the run is cut
# short by the fault and only the received prefix is compared. SIM_FILE and ARGS may name
# "@" for the run's own folder.
paced() {
    local id=$1 label=${2%%:*} tool_bin=${2#*:} adapter=$3 tool=$4 role=$5 compare=$8 fault=$9
    local dir=$work/run$id
    mkdir -p "$dir"
    local sim_file=${6//@/$dir} expected=$7
    shift 10
    local args=("${@//@/$dir}")
    local work=$dir # the helpers of lib.sh keep their files in $work
    local fault_args=()
    [ -n "$fault" ] && fault_args=(--fault "$fault")
    # shellcheck disable=SC2046 # the adapter's options are split on purpose
    sim_start "$tool" --baud $baud --timeout 30 $(adapter_args "$adapter") "${fault_args[@]}" \
        "$role" "$sim_file"
    local sim_of_tool=$sim_pid
    IRDEVICE=$pty_a timed_start "$tool" "$tool_bin/$tool" "${args[@]}"
    local tool_status=0 sim_status=0
    wait_bounded "$timed_pid" 1800 || tool_status=$?
    wait_bounded "$sim_of_tool" 15 || sim_status=$?
    timed_figures "$tool"

    local rx tx check=ok received
    rx=$(size "$dir/$tool.rx")
    tx=$(size "$dir/$tool.tx")
    received=$dir/$tool.received
    if [ "$compare" -gt 0 ]; then
        if [ $tool_status -ne 0 ] || [ $sim_status -ne 0 ]; then
            check="FAILED (tool $tool_status, sim $sim_status)"
        elif ! cmp -s -n "$compare" "$expected" "$received"; then
            check="FAILED (the data differs)"
        fi
    else
        # Cut short: the tool must have seen the line close, the data so far must be right; a
        # failed run keeps what it received as NAME.part.
        local got
        [ -e "$received" ] || received=$received.part
        got=$(size "$received")
        if ! grep -q 'lost the line' "$dir/$tool.err2"; then
            check="FAILED (tool $tool_status: $(tail -n 1 "$dir/$tool.err2"))"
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
    idle_line=$(grep -m 1 'line: idle' "$dir/$tool.log" || true)
    idle_s=$(echo "$idle_line" | sed -n 's/.*idle \([0-9.]*\) s waiting for the PC.*/\1/p')
    turns=$(echo "$idle_line" | sed -n 's/.*for the PC (\([0-9]*\) times).*/\1/p')
    idle_s=${idle_s:-0}
    turns=${turns:-0}
    per_turn=$(calc "1e6 * $idle_s / ($turns + 0.000001)")
    floor=$(calc "($bound + $turns * $probe_before / 1e6) / $bound")
    local name what
    name=$(adapter_name "$adapter")
    what=$tool
    [ "$compare" = $area ] && what="$tool (whole)"
    printf '%-6s %-10s %-16s %8s %8.2f %7.4f %7.3f%% %6.2f %7s %7.1f %6s %7.1f %6.4f  %s (%s + %s bytes)\n' \
        "$label" "$name" "$what" "$wall" "$bound" "$ratio" "$share" "$mib" "$wakes" "$per_wake" \
        "$turns" "$per_turn" "$floor" "$check" "$rx" "$tx" >"$lines/$id"
    local prefix="paced, $name: $what"
    [ -n "$before" ] && prefix="paced, $name, $label: $what"
    local target_ratio="<=1.08"
    [ "$adapter" = none ] && target_ratio="<=1.01"
    if [ "${check%%,*}" = ok ]; then
        record "$prefix wall" "$wall" s "-"
        record "$prefix bound" "$bound" s "-"
        record "$prefix wall/bound" "$ratio" "" "$target_ratio"
        record "$prefix CPU share of wall" "$share" "%" "<0.5"
        record "$prefix wake-ups" "$wakes" "" "-"
        record "$prefix turns (line waited for the tool)" "$turns" "" "-"
        record "$prefix line idle per turn" "$per_turn" us "-"
        record "$prefix peak RSS" "$mib" MiB "-"
    else
        record "$prefix run" "FAILED" "" "ok"
    fi
}

# Runs paced in the background, at most $jobs at a time.
next_id=0
start_paced() {
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        sleep 0.2
    done
    next_id=$((next_id + 1))
    paced "$(printf '%03d' $next_id)" "$@" &
}

if [ $whole = 1 ]; then
    backup_compare=$area
    restore_compare=$area
    cut=""
else
    # Block K = 3 is the first data block: close=K cuts the run after K - 3 whole data blocks.
    backup_compare=0
    restore_compare=0
    cut="close=$((short_blocks + 3))"
fi
# The longest first, so that the others fill the time beside them.
if [ -n "$whole_restore" ]; then
    for build in "${builds[@]}"; do
        start_paced "$build" "latency=$whole_restore" restore restore-receive @/restore.received \
            "$work/area.bin" $area "" -- "$work/area.bin"
    done
fi
for adapter in "${adapters[@]}"; do
    for build in "${builds[@]}"; do
        start_paced "$build" "$adapter" optionload option-receive @/optionload.received \
            "$work/file64.bin" $kib64 "" -- "$work/file64.bin"
        start_paced "$build" "$adapter" lightload light-receive @/lightload.received \
            "$work/file64.bin" $kib64 "" -- -w=0 "$work/file64.bin"
        start_paced "$build" "$adapter" lightsave light-send "$work/file64.bin" \
            "$work/file64.bin" $kib64 "" -- @/lightsave.received
        start_paced "$build" "$adapter" optionsave option-send "$work/file64.bin" \
            "$work/file64.bin" $kib64 "" -- @/optionsave.received
        start_paced "$build" "$adapter" backup backup-send "$work/area.bin" "$work/area.bin" \
            $backup_compare "$cut" -- @/backup.received
        start_paced "$build" "$adapter" restore restore-receive @/restore.received \
            "$work/area.bin" $restore_compare "$cut" -- "$work/area.bin"
    done
done
wait

printf '%-6s %-10s %-16s %8s %8s %7s %8s %6s %7s %7s %6s %7s %6s  %s\n' build adapter tool \
    wall_s bound_s ratio cpu rss_MiB wakes us/wake turns us/turn floor check
cat "$lines"/*

probe_after=$(probe || echo 0)
echo "echo round trip on a paced pseudo-terminal, beyond the byte time: mean $probe_after us (after)"
record "paced: host echo round trip excess, before" "$probe_before" us "-"
record "paced: host echo round trip excess, after" "$probe_after" us "-"
