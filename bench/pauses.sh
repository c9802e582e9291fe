#!/usr/bin/env bash
# Late wake-ups: optionload sends 16 KiB at 9600 bit/s (about 19 s of line time) and is stopped
# four times for 150 ms (SIGSTOP, SIGCONT), as a loaded machine may stop it. A tool that took
# such a wake-up for a line faster than its speed would stop sleeping by line time and wake for
# every byte for the rest of the run. Prints wall time, CPU share and wake-ups (voluntary
# context switches) of the tool; with --before DIR also of the tools of DIR/bin, side by side.
# Usage: bench/pauses.sh [--before DIR] [--record FILE]

source "$(dirname "$0")/lib.sh"
takes_before=1
bench_options "$@"
bench_prepare

random_file "$work/file16.bin" 16384

# stopped LABEL BIN: one transfer with four stops; its figures go to $work/LABEL.line.
stopped() {
    local label=$1 tool_bin=$2
    sim_start "$label" --baud $baud --timeout 30 option-receive "$work/$label.received"
    local sim_of_tool=$sim_pid
    IRDEVICE=$pty_a timed_start "$label" "$tool_bin/optionload" "$work/file16.bin"
    local tool_pid i
    sleep 2
    tool_pid=$(pgrep -P "$timed_pid" || true)
    for ((i = 0; i < 4; i++)); do
        [ -n "$tool_pid" ] && kill -STOP "$tool_pid" 2>/dev/null
        sleep 0.15
        [ -n "$tool_pid" ] && kill -CONT "$tool_pid" 2>/dev/null
        sleep 2
    done
    local status=0
    wait_bounded "$timed_pid" 120 || status=$?
    wait_bounded "$sim_of_tool" 15 || true
    timed_figures "$label"
    local share check=ok
    share=$(calc "100 * $cpu / $wall")
    if [ $status -ne 0 ] || ! cmp -s -n 16384 "$work/file16.bin" "$work/$label.received"; then
        check="FAILED (tool $status, or the data differs)"
    fi
    printf '%-7s %8s %8.3f%% %7s  %s\n' "$label" "$wall" "$share" "$wakes" "$check" \
        >"$work/$label.line"
    if [ "$check" = ok ]; then
        record "pauses: optionload 16 KiB, $label, CPU share of wall" "$share" "%" "-"
        record "pauses: optionload 16 KiB, $label, wake-ups" "$wakes" "" "-"
    else
        record "pauses: optionload 16 KiB, $label, run" "FAILED" "" "ok"
    fi
}

labels=(after)
stopped after "$bin" &
if [ -n "$before" ]; then
    labels=(before after)
    stopped before "$before/bin" &
fi
wait
printf '%-7s %8s %9s %7s  %s\n' build wall_s cpu wakes check
for label in "${labels[@]}"; do
    cat "$work/$label.line"
done
