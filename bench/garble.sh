#!/usr/bin/env bash
# Random corruption on the line: many runs of the tools that resend (optionload, optionsave,
# restore; --tools also takes backup, lightload and lightsave, which end at a bad frame with
# their message) against the sim's garble fault, which replaces every byte crossing the line, either
# way, with probability 1/N, from a seeded generator (one seed per run: the runs are repeatable).
# Each run must end by itself: status 0 with the file identical, or status 1 (with the tool's
# message, or none for an abort byte). Counted apart: a run that reports success with a wrong
# file ("WRONG"), one still running at its time limit ("HUNG", stopped with SIGINT), one that
# sent more than 4 times the bytes of a clean run ("STORM").
#
# Per run one line: tool, rate, seed, outcome, status, wall seconds, bytes the tool sent, the
# tool's last message. Then per tool and rate: the runs, how many completed (status 0, identical),
# how many ended with status 1, and the worst wall time.
#
# Usage: bench/garble.sh [--runs N] [--rates "10000 1000"] [--tools "optionload optionsave
#        restore"] [--jobs J] [--baud B] [--size BYTES] [--limit SECONDS] [--record FILE]
#   --runs 50 (seeds 1 to N), --jobs 4 runs at once, --baud 0 (unpaced; 9600 paces the line),
#   --size 8192 (the option file; restore always moves its 768 blocks of a 600-byte file),
#   --limit: seconds a run may take before it counts as hung (default 120, restore 900).

source "$(dirname "$0")/lib.sh"

runs=50
rates="10000 1000"
tools="optionload optionsave restore"
jobs=4
line_baud=0
option_size=8192
limit=""
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2 ;;
        --rates) rates=$2 ;;
        --tools) tools=$2 ;;
        --jobs) jobs=$2 ;;
        --baud) line_baud=$2 ;;
        --size) option_size=$2 ;;
        --limit) limit=$2 ;;
        --record) record_file=$2 ;;
        *)
            echo "usage: $0 [--runs N] [--rates LIST] [--tools LIST] [--jobs J] [--baud B]" \
                "[--size BYTES] [--limit SECONDS] [--record FILE]" >&2
            exit 2
            ;;
    esac
    shift 2
done
bench_prepare

random_file "$work/option.bin" "$option_size"
# optionload ends the file with its end mark block.
{ cat "$work/option.bin"; printf '\032'; } >"$work/option.marked"
random_file "$work/area.bin" 600
baud_args=()
[ "$line_baud" -gt 0 ] && baud_args=(--baud "$line_baud")

role_of() {
    case $1 in
        optionload) echo option-receive ;;
        optionsave) echo option-send ;;
        restore) echo restore-receive ;;
        backup) echo backup-send ;;
        lightload) echo light-receive ;;
        lightsave) echo light-send ;;
    esac
}

# trial TOOL RATE SEED: one run, in its own directory; prints its result line. FAULT "" is the
# clean run that the storm test measures against.
trial() {
    local tool=$1 rate=$2 seed=$3
    local dir=$work/$tool.$rate.$seed source sim_file tool_file
    mkdir -p "$dir"
    case $tool in
        optionload) source=$work/option.marked sim_file=$dir/got tool_file=$work/option.bin ;;
        optionsave) source=$work/option.bin sim_file=$source tool_file=$dir/got ;;
        restore) source=$work/area.bin sim_file=$dir/got tool_file=$source ;;
        backup) source=$work/area.bin sim_file=$source tool_file=$dir/got ;;
        lightload) source=$work/option.marked sim_file=$dir/got tool_file=$work/option.bin ;;
        lightsave) source=$work/option.bin sim_file=$source tool_file=$dir/got ;;
    esac
    local tool_args=()
    [ "$tool" = lightload ] && tool_args=(-w=0)
    local fault=()
    [ "$rate" != clean ] && fault=(--fault "garble=$rate:$seed")
    "$sim" --log "$dir/log" --rx-dump "$dir/rx" --timeout 60 "${baud_args[@]}" "${fault[@]}" \
        "$(role_of "$tool")" "$sim_file" >"$dir/pty" 2>"$dir/sim.err" </dev/null &
    local sim_of_run=$! pty="" i
    for ((i = 0; i < 100; i++)); do
        pty=$(awk '/^PTY /{print $2; exit}' "$dir/pty" 2>/dev/null || true)
        [ -n "$pty" ] && break
        sleep 0.05
    done
    local run_limit=${limit:-120}
    [ -z "$limit" ] && { [ "$tool" = restore ] || [ "$tool" = backup ]; } && run_limit=900
    local start=$EPOCHREALTIME status=0 outcome
    IRDEVICE=$pty "$bin/$tool" "${tool_args[@]}" "$tool_file" </dev/null >/dev/null 2>"$dir/err" &
    local tool_pid=$! hung=0
    local deadline=$((SECONDS + run_limit))
    while kill -0 "$tool_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
        sleep 0.2
    done
    if kill -0 "$tool_pid" 2>/dev/null; then
        hung=1
        kill -INT "$tool_pid" 2>/dev/null || true
        sleep 1
        kill -KILL "$tool_pid" 2>/dev/null || true
    fi
    wait "$tool_pid" || status=$?
    local wall
    wall=$(calc "$EPOCHREALTIME - $start")
    kill "$sim_of_run" 2>/dev/null || true
    wait "$sim_of_run" 2>/dev/null || true
    local got=$dir/got message
    message=$(grep -E "(^|/)$tool: " "$dir/err" | tail -n 1 | sed -E "s|^.*/($tool: )|\1|" || true)
    if [ $hung = 1 ]; then
        outcome=HUNG
    elif [ $status = 0 ] && cmp -s "$source" "$got"; then
        outcome=ok
    elif [ $status = 0 ]; then
        outcome=WRONG
    elif [ $status = 1 ]; then
        outcome=status1
    else
        outcome=OTHER
    fi
    local sent
    sent=$(size "$dir/rx")
    printf '%s %s %s %s %s %s %s %s\n' "$tool" "$rate" "$seed" "$outcome" "$status" "$wall" \
        "$sent" "${message:--}"
    rm -rf "$dir"
}

results=$work/results
: >"$results"
for tool in $tools; do
    trial "$tool" clean 0 >>"$results"
done
for tool in $tools; do
    for rate in $rates; do
        for ((seed = 1; seed <= runs; seed++)); do
            while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
                wait -n || true
            done
            trial "$tool" "$rate" "$seed" >>"$results" &
        done
    done
done
wait

printf '%-10s %6s %5s %5s %s\n' tool rate seed outcome "status wall_s sent message"
sort -k1,1 -k2,2n -k3,3n "$results" | while read -r tool rate seed outcome rest; do
    printf '%-10s %6s %5s %-7s %s\n' "$tool" "$rate" "$seed" "$outcome" "$rest"
done
echo
printf '%-10s %6s %5s %9s %8s %6s %6s %6s %9s\n' tool rate runs completed status1 wrong hung \
    storm worst_s
for tool in $tools; do
    clean_sent=$(awk -v t="$tool" '$1 == t && $2 == "clean" {print $7}' "$results")
    for rate in $rates; do
        awk -v t="$tool" -v r="$rate" -v clean="${clean_sent:-0}" '
            $1 == t && $2 == r {
                n++
                if ($4 == "ok") ok++
                if ($4 == "status1") one++
                if ($4 == "WRONG") wrong++
                if ($4 == "HUNG") hung++
                if (clean > 0 && $7 > 4 * clean) storm++
                if ($6 > worst) worst = $6
            }
            END {
                printf "%-10s %6s %5d %9d %8d %6d %6d %6d %9.1f\n", t, r, n, ok, one, wrong, hung,
                    storm, worst
            }' "$results"
        record "garble: $tool 1/$rate completed" \
            "$(awk -v t="$tool" -v r="$rate" '$1 == t && $2 == r && $4 == "ok" {n++} END {print n + 0}' "$results")" \
            "of $runs" "-"
    done
done
