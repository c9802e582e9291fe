#!/usr/bin/env bash
# Start-up time and memory: from exec to the banner, and the peak resident memory of a run.
# Each tool is run with no arguments (it prints the banner and the usage, then exits) 200 times
# in a row; the figure is the whole run's wall time divided by the count, so it is an upper
# bound of exec-to-banner (it includes the usage and the exit). /bin/true is run the same way
# as the cost of a bare exec on this machine, and its peak RSS is the floor of any program's.
# Peak RSS: the median of 5 runs under /usr/bin/time (maximum RSS). Targets: start-up under
# 1.5 ms, peak RSS at most 2.0 MiB.
# --before DIR: each tool of DIR/bin too (a build of an earlier commit), run just before this
# build's, its figures recorded as "before".
# Usage: bench/startup.sh [--short] [--before DIR] [--record FILE]   (--short runs 50 times)

source "$(dirname "$0")/lib.sh"
takes_before=1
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

# peak_mib PROGRAM: the median peak RSS of 5 runs, in MiB.
peak_mib() {
    local i
    for ((i = 0; i < 5; i++)); do
        /usr/bin/time -f '%M' -o "$work/rss" "$1" </dev/null >/dev/null 2>&1 || true
        tail -n 1 "$work/rss"
    done | sort -n | awk 'NR == 3 {printf "%.3f", $1 / 1024}'
}

printf '%-18s %10s %12s %9s\n' program ms/exec "beyond true" peak_MiB
baseline=$(per_exec_ms /bin/true)
base_rss=$(peak_mib /bin/true)
printf '%-18s %10.3f %12s %9s\n' /bin/true "$baseline" - "$base_rss"
record "startup: /bin/true (bare exec)" "$baseline" ms "-"
record "startup: /bin/true peak RSS" "$base_rss" MiB "-"
# one NAME TOOL_PATH: the figures of one program.
one() {
    local ms rss beyond
    ms=$(per_exec_ms "$2")
    rss=$(peak_mib "$2")
    beyond=$(calc "$ms - $baseline")
    printf '%-18s %10.3f %12.3f %9s\n' "$1" "$ms" "$beyond" "$rss"
    record "startup: $1 exec to banner" "$ms" ms "<1.5"
    record "startup: $1 beyond /bin/true" "$beyond" ms "-"
    record "startup: $1 peak RSS" "$rss" MiB "<=2.0"
}

for tool in lightload lightsave optionload optionsave backup restore; do
    if [ -n "$before" ]; then
        one "$tool, before" "$before/bin/$tool"
        one "$tool, after" "$bin/$tool"
    else
        one "$tool" "$bin/$tool"
    fi
done
