#!/usr/bin/env bash
# Start-up time: from exec to the banner. Each tool is run with no arguments (it prints the
# banner and the usage, then exits) 200 times in a row; the figure is the whole run's wall time
# divided by the count, so it is an upper bound of exec-to-banner (it includes the usage and the
# exit). /bin/true is run the same way as the cost of a bare exec on this machine.
# Usage: bench/startup.sh [--short] [--record FILE]   (--short runs 50 times)

source "$(dirname "$0")/lib.sh"
bench_options "$@"
bench_prepare

count=200
[ $short = 1 ] && count=50

# per_exec_ms PROGRAM: mean wall time of one run, in ms.
per_exec_ms() {
    local i start
    start=$EPOCHREALTIME
    for ((i = 0; i < count; i++)); do
        "$1" </dev/null >/dev/null 2>&1 || true
    done
    calc "1000 * ($EPOCHREALTIME - $start) / $count"
}

printf '%-11s %10s\n' program ms/exec
baseline=$(per_exec_ms /bin/true)
printf '%-11s %10.3f\n' /bin/true "$baseline"
record "startup: /bin/true (bare exec)" "$baseline" ms "-"
for tool in lightload lightsave optionload optionsave backup restore; do
    ms=$(per_exec_ms "$bin/$tool")
    printf '%-11s %10.3f\n' "$tool" "$ms"
    record "startup: $tool exec to banner" "$ms" ms "-"
done
