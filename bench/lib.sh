# shellcheck shell=bash disable=SC2034 # the variables are the interface of these helpers
# Shared by the benchmark scripts: the build, a temporary directory that goes away at exit, the
# simulated handheld, bounded timed runs of the tools and the figure records that bench/run reads.
#
# Every wait is bounded: a tool run past its limit gets SIGINT, then SIGKILL; every sim and tool
# started here is killed at exit if it is still running.
# The programs are taken from build/bin, or from $BENCH_BUILD/bin (e.g. a build of your own);
# the build is made first when they are missing.

set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$bench_dir/.." && pwd)
build=${BENCH_BUILD:-$repo/build}
bin=$build/bin
sim=$bin/handheld-sim
record_file=""
short=0
baud=9600

# shellcheck source=../scripts/common.sh
source "$repo/scripts/common.sh"

before=""

# Reads the options that every script takes: --record FILE, --short; and, in a script that sets
# takes_before=1, --before DIR (the tools of DIR/bin too, a build of an earlier commit; its
# path, made absolute, in before).
bench_options() {
    local usage="[--short] [--record FILE]"
    [ "${takes_before:-0}" = 1 ] && usage="[--short] [--before DIR] [--record FILE]"
    while [ $# -gt 0 ]; do
        case $1 in
            --record)
                record_file=$2
                shift 2
                ;;
            --short)
                short=1
                shift
                ;;
            --before)
                if [ "${takes_before:-0}" != 1 ]; then
                    echo "usage: $0 $usage" >&2
                    exit 2
                fi
                before=$(cd "$2" && pwd)
                shift 2
                ;;
            *)
                echo "usage: $0 $usage" >&2
                exit 2
                ;;
        esac
    done
}

# Builds the project when the programs are missing; installs the measuring tools when missing.
bench_prepare() {
    if [ ! -x "$bin/handheld-sim" ] || [ ! -x "$bin/restore" ] || [ ! -x "$bin/line-probe" ]; then
        (cd "$repo" && ensure_build_tools && configure "$build" && cmake --build "$build" >/dev/null)
    fi
    local missing=()
    [ -x /usr/bin/time ] || missing+=(time)
    if [ "${need_lrzsz:-0}" = 1 ]; then
        command -v sz >/dev/null && command -v rz >/dev/null || missing+=(lrzsz)
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "missing: ${missing[*]} (install them, e.g. with apt-get)" >&2
            exit 1
        fi
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
    work=$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM HUP
}

sim_pids=()
timed_pids=()

bench_cleanup() {
    local pid
    for pid in "${timed_pids[@]}"; do
        signal_tool KILL "$pid"
    done
    for pid in "${sim_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${sim_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}

# record NAME VALUE UNIT TARGET: one figure for bench/run (TARGET like "<0.5", "<=1.01" or "-").
record() {
    if [ -n "$record_file" ]; then
        printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$record_file"
    fi
}

# sim_start TAG [sim options...] ROLE [FILE]: starts the sim with its log and dumps in
# $work/TAG.*; sets sim_pid, pty_a and (relay) pty_b. Fails if no PTY line comes within 5 s.
sim_start() {
    local tag=$1
    shift
    local want=1
    for arg in "$@"; do
        [ "$arg" = relay ] && want=2
    done
    : >"$work/$tag.pty" # there before the sim's own redirection, for the wait below
    "$sim" --log "$work/$tag.log" --rx-dump "$work/$tag.rx" --tx-dump "$work/$tag.tx" "$@" \
        >"$work/$tag.pty" 2>"$work/$tag.err" </dev/null &
    sim_pid=$!
    sim_pids+=("$sim_pid")
    local i
    for ((i = 0; i < 100; i++)); do
        [ "$(grep -c '^PTY ' "$work/$tag.pty" || true)" -ge $want ] && break
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.05
    done
    pty_a=$(awk '/^PTY /{print $2; exit}' "$work/$tag.pty")
    pty_b=$(awk '/^PTY /{n++; if (n == 2) {print $2; exit}}' "$work/$tag.pty")
    if [ -z "$pty_a" ] || { [ $want = 2 ] && [ -z "$pty_b" ]; }; then
        echo "the sim did not start: $(cat "$work/$tag.err")" >&2
        return 1
    fi
}

# wait_bounded PID SECONDS: waits for a child of this shell; kills it (INT, then KILL) when it
# outlives the limit. Prints nothing; returns the child's exit status.
wait_bounded() {
    local pid=$1 limit=$2 deadline
    deadline=$((SECONDS + limit))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt "$deadline" ]; do
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "pid $pid still running after ${limit}s: stopped" >&2
        signal_tool INT "$pid"
        sleep 2
        signal_tool KILL "$pid"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    local status=0
    wait "$pid" || status=$?
    return $status
}

# signal_tool SIGNAL TIME_PID: signals the program that /usr/bin/time (TIME_PID) runs.
signal_tool() {
    local child
    for child in $(pgrep -P "$2" 2>/dev/null || true); do
        kill -"$1" "$child" 2>/dev/null || true
    done
}

# timed_start TAG cmd...: runs cmd in the background under /usr/bin/time, results in
# $work/TAG.time; sets timed_pid (the pid of /usr/bin/time). Standard input is /dev/null: never
# a key press.
timed_start() {
    local tag=$1
    shift
    /usr/bin/time -f '%e %U %S %M %w' -o "$work/$tag.time" "$@" </dev/null \
        >"$work/$tag.out" 2>"$work/$tag.err2" &
    timed_pid=$!
    timed_pids+=("$timed_pid")
}

# timed_figures TAG: sets wall, cpu (user+sys, s), rss (KiB) and wakes (voluntary context
# switches: the times the program slept and was woken) from $work/TAG.time.
timed_figures() {
    local line
    line=$(tail -n 1 "$work/$1.time")
    wall=$(echo "$line" | awk '{print $1}')
    cpu=$(echo "$line" | awk '{printf "%.2f", $2 + $3}')
    rss=$(echo "$line" | awk '{print $4}')
    wakes=$(echo "$line" | awk '{print $5}')
}

# calc EXPRESSION: floating point arithmetic through awk.
calc() {
    awk "BEGIN {printf \"%.6g\", $1}"
}

# size FILE: its size in bytes (0 when missing).
size() {
    if [ -f "$1" ]; then stat -c %s "$1"; else echo 0; fi
}

# random_file PATH BYTES: random data without the byte 0x1A (the light and option tools take a
# block that ends in it as the last one) and with a second byte that is not "I" (rewritten), so
# that every tool sends it unchanged.
random_file() {
    head -c "$2" /dev/urandom | tr '\032' '\033' >"$1"
    if [ "$2" -ge 2 ]; then
        printf x | dd of="$1" bs=1 seek=1 conv=notrunc status=none
    fi
}
