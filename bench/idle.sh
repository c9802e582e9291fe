#!/usr/bin/env bash
# Idle cost: each tool waits 10 s on a silent line (the sim's silent role echoes and never sends)
# and is then ended with SIGINT (exit status 1 and the line "<tool>: SIGINT ended the transfer",
# which is no note). Prints its CPU time (user+sys from /usr/bin/time, 0.01 s resolution) as a
# share of its wall time; target: under 0.5 %.
#   lightsave, optionsave, backup  wait for a frame
#   optionload, restore            wait for SYN, sending ENQ every 2-3 s
#   lightload -w=12                pauses in tty_delay after its first (one-block) frame; the
#                                  seconds clock is whole seconds, so -w=10 would pause only
#                                  9-10 s and could end before the 10 s window does
# The six run at the same time, each on its own sim, so a run takes 10 s.
# Usage: bench/idle.sh [--short] [--record FILE]

source "$(dirname "$0")/lib.sh"
bench_options "$@"
bench_prepare

idle_seconds=10
random_file "$work/one_block.bin" 100
random_file "$work/option.bin" 64

tools=(lightsave optionsave backup optionload restore lightload)
declare -A args=(
    [lightsave]="$work/lightsave.out"
    [optionsave]="$work/optionsave.out"
    [backup]="$work/backup.out"
    [optionload]="$work/option.bin"
    [restore]="$work/option.bin"
    [lightload]="-w=12 $work/one_block.bin"
)
declare -A sims times

for tool in "${tools[@]}"; do
    sim_start "$tool" --timeout 30 silent
    sims[$tool]=$sim_pid
    # shellcheck disable=SC2086 # the arguments are split on purpose
    IRDEVICE=$pty_a timed_start "$tool" "$bin/$tool" ${args[$tool]}
    times[$tool]=$timed_pid
done
sleep $idle_seconds &
sim_pids+=($!) # killed at exit like the sims
wait $!        # a signal to this script is handled at once, not after the sleep
for tool in "${tools[@]}"; do
    signal_tool INT "${times[$tool]}"
done

printf '%-11s %8s %8s %9s %7s  %s\n' tool wall_s cpu_s cpu_share wakes "exit (1 = ended by SIGINT)"
for tool in "${tools[@]}"; do
    status=0
    wait_bounded "${times[$tool]}" 10 || status=$?
    wait_bounded "${sims[$tool]}" 10 || true
    timed_figures "$tool"
    share=$(calc "100 * $cpu / $wall")
    note=""
    if [ -s "$work/$tool.err2" ] && grep -qv -e '^Ombrix' -e '^[0-9%+* -]*$' -e ': SIGINT ended the transfer$' "$work/$tool.err2"; then
        note="  ($(grep -v -e '^Ombrix' -e ': SIGINT ended the transfer$' "$work/$tool.err2" | head -n 1))"
    fi
    printf '%-11s %8s %8s %8.3f%% %7s  %s%s\n' "$tool" "$wall" "$cpu" "$share" "$wakes" "$status" \
        "$note"
    record "idle: $tool CPU share of wall" "$share" "%" "<0.5"
done
echo "(CPU time has a resolution of 0.01 s, i.e. 0.1 % of a 10 s run: 0.000 % means below that.)"
