#!/usr/bin/env bash
# Line noise: many runs of the tools that resend (optionload, optionsave, backup, restore;
# --tools also takes lightload and lightsave, which end at a bad frame with their message)
# against the sim's line faults, from a seeded generator (one seed per run: the runs are
# repeatable): garble replaces a byte crossing the line, either way, with probability 1/N;
# mangle meets a byte with that probability and changes it, loses it or adds a random byte
# after it, a third of the time each. Each run must end by itself: status 0 with the file
# identical, or status 1 (with the tool's message; an abort byte's: the handheld stopped the
# transfer). Counted apart: a
# run that reports success with a wrong file ("WRONG"), one still running at its time limit
# ("HUNG", stopped with SIGINT), one that sent more than 4 times the bytes per frame heard from
# the handheld that a clean run sent ("STORM": a tool that goes on sending while the handheld
# is silent; a noisy line makes both sides send more, and a receiving tool asks for a second
# copy of a block after a bad frame, which the handheld answers with its frame).
#
# Per run one line: tool, fault, rate, seed, outcome, status, wall seconds, bytes the tool sent,
# frames the handheld sent, faults the line made (bytes changed, lost or added), data frames of
# the sending side, the tool's last message. Then per tool, fault and rate: the runs, how many
# completed (status 0, identical), how many ended with status 1, the wrong, hung and stormy ones,
# the median and the worst wall time, the median over the clean run's time (taken in the same
# run), the median of the seconds each fault cost ((wall - clean wall) / faults) and the median
# of the blocks sent more than once (data frames beyond the clean run's: second copies asked
# for after a refused frame, and frames refused or lost).
#
# Usage: bench/garble.sh [--runs N] [--rates "10000 1000"] [--faults "garble mangle"]
#        [--tools "optionload optionsave backup restore"] [-j|--jobs J] [--baud B]
#        [--size BYTES] [--area BYTES] [--limit SECONDS] [--keep DIR] [--record FILE] [--paced]
#   --runs 50 (seeds 1 to N), -j 4 runs at once, --baud 0 (unpaced; 9600 paces the line),
#   --size 8192 (the option file), --area 393216 (the data area of backup and restore: a
#   whole one), --limit: seconds a run may take before it counts as hung (default 120,
#   backup and restore 1800; paced 4000), --keep DIR: the directories (sim log, dumps, stderr) of
#   the runs that did not complete are moved there. --paced: the paced rows, backup and restore
#   of a whole area under mangle at 9600 bit/s (a clean run takes about 480 s; options given
#   after it still count).

source "$(dirname "$0")/lib.sh"

runs=50
rates="10000 1000"
faults="garble mangle"
tools="optionload optionsave backup restore"
jobs=4
line_baud=0
option_size=8192
area_size=393216
limit=""
keep=""
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2 ;;
        --rates) rates=$2 ;;
        --tools) tools=$2 ;;
        --faults) faults=$2 ;;
        -j | --jobs) jobs=$2 ;;
        --area) area_size=$2 ;;
        --keep) keep=$2 ;;
        --baud) line_baud=$2 ;;
        --size) option_size=$2 ;;
        --limit) limit=$2 ;;
        --record) record_file=$2 ;;
        --paced)
            line_baud=9600 tools="backup restore" faults=mangle
            shift
            continue
            ;;
        *)
            echo "usage: $0 [--runs N] [--rates LIST] [--faults LIST] [--tools LIST] [-j J]" \
                "[--baud B] [--size BYTES] [--area BYTES] [--limit SECONDS] [--keep DIR]" \
                "[--record FILE]" >&2
            exit 2
            ;;
    esac
    shift 2
done
bench_prepare

random_file "$work/option.bin" "$option_size"
# optionload ends the file with its end mark block.
{ cat "$work/option.bin"; printf '\032'; } >"$work/option.marked"
random_file "$work/area.bin" "$area_size"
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

# trial TOOL FAULT RATE SEED: one run, in its own directory; prints its result line. RATE clean
# is the run that the storm test and the time ratio measure against.
trial() {
    local tool=$1 kind=$2 rate=$3 seed=$4
    local dir=$work/$tool.$kind.$rate.$seed source sim_file tool_file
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
    local run_limit=${limit:-120}
    [ -z "$limit" ] && { [ "$tool" = restore ] || [ "$tool" = backup ]; } && run_limit=1800
    [ -z "$limit" ] && [ "$line_baud" -gt 0 ] && run_limit=4000
    local fault=()
    [ "$rate" != clean ] && fault=(--fault "$kind=$rate:$seed")
    "$sim" --log "$dir/log" --rx-dump "$dir/rx" --timeout 60 "${baud_args[@]}" "${fault[@]}" \
        "$(role_of "$tool")" "$sim_file" >"$dir/pty" 2>"$dir/sim.err" </dev/null &
    local sim_of_run=$! pty="" i
    for ((i = 0; i < 100; i++)); do
        pty=$(awk '/^PTY /{print $2; exit}' "$dir/pty" 2>/dev/null || true)
        [ -n "$pty" ] && break
        sleep 0.05
    done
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
    local sent heard made frames way=tx
    sent=$(size "$dir/rx")
    heard=$(grep -c '^tx ' "$dir/log" || true)
    made=$(grep -c '^fault: .*: byte ' "$dir/log" || true)
    case $tool in optionload | restore | lightload) way=rx ;; esac
    frames=$(grep -c "^$way DATA" "$dir/log" || true)
    printf '%s %s %s %s %s %s %s %s %s %s %s %s\n' "$tool" "$kind" "$rate" "$seed" "$outcome" \
        "$status" "$wall" "$sent" "${heard:-0}" "${made:-0}" "${frames:-0}" "${message:--}"
    if [ -n "$keep" ] && [ "$outcome" != ok ]; then
        mkdir -p "$keep" && mv "$dir" "$keep/"
    fi
    rm -rf "$dir"
}

results=$work/results
: >"$results"
# A paced clean run takes minutes: it runs beside the others, whose pace the load does not change.
for tool in $tools; do
    if [ "$line_baud" -gt 0 ]; then
        trial "$tool" none clean 0 >>"$results" &
    else
        trial "$tool" none clean 0 >>"$results"
    fi
done
for tool in $tools; do
    for kind in $faults; do
        for rate in $rates; do
            for ((seed = 1; seed <= runs; seed++)); do
                while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
                    wait -n || true
                done
                trial "$tool" "$kind" "$rate" "$seed" >>"$results" &
            done
        done
    done
done
wait

printf '%-10s %-6s %6s %5s %s\n' tool fault rate seed \
    "outcome status wall_s sent heard faults frames message"
sort -k1,1 -k2,2 -k3,3n -k4,4n "$results" | while read -r tool kind rate seed outcome rest; do
    printf '%-10s %-6s %6s %5s %-7s %s\n' "$tool" "$kind" "$rate" "$seed" "$outcome" "$rest"
done
echo
echo "line: ${line_baud} bit/s (0: unpaced)"
printf '%-10s %-6s %6s %5s %9s %8s %6s %6s %6s %9s %8s %8s %8s %6s\n' tool fault rate runs \
    completed status1 wrong hung storm median_s worst_s /clean s/fault again
for tool in $tools; do
    # Bytes sent per frame heard, on the clean line.
    clean_sent=$(awk -v t="$tool" '$1 == t && $3 == "clean" && $9 > 0 {print $8 / $9}' "$results")
    clean_wall=$(awk -v t="$tool" '$1 == t && $3 == "clean" {print $7}' "$results")
    clean_frames=$(awk -v t="$tool" '$1 == t && $3 == "clean" {print $11}' "$results")
    for kind in $faults; do
        for rate in $rates; do
            median=$(awk -v t="$tool" -v f="$kind" -v r="$rate" \
                '$1 == t && $2 == f && $3 == r {print $7}' "$results" | sort -n |
                awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2];
                     else print (v[NR / 2] + v[NR / 2 + 1]) / 2}')
            # Seconds lost per fault and blocks sent again, per run, each cell's median.
            per_fault=$(awk -v t="$tool" -v f="$kind" -v r="$rate" -v cw="${clean_wall:-0}" \
                '$1 == t && $2 == f && $3 == r && $10 > 0 {print ($7 - cw) / $10}' "$results" |
                sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2)
                     print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}')
            again=$(awk -v t="$tool" -v f="$kind" -v r="$rate" -v cf="${clean_frames:-0}" \
                '$1 == t && $2 == f && $3 == r {print $11 - cf}' "$results" | sort -n |
                awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2];
                     else print (v[NR / 2] + v[NR / 2 + 1]) / 2}')
            awk -v t="$tool" -v f="$kind" -v r="$rate" -v clean="${clean_sent:-0}" \
                -v median="$median" -v cw="${clean_wall:-0}" -v pf="$per_fault" -v ag="$again" '
                $1 == t && $2 == f && $3 == r {
                    n++
                    if ($5 == "ok") ok++
                    if ($5 == "status1") one++
                    if ($5 == "WRONG") wrong++
                    if ($5 == "HUNG") hung++
                    if (clean > 0 && $8 > 4 * clean * ($9 > 0 ? $9 : 1)) storm++
                    if ($7 > worst) worst = $7
                }
                END {
                    printf "%-10s %-6s %6s %5d %9d %8d %6d %6d %6d %9.1f %8.1f %8.2f %8.3f %6s\n",
                        t, f, r, n, ok, one, wrong, hung, storm, median, worst,
                        (cw > 0 ? median / cw : 0), pf, ag
                }' "$results"
            record "$kind: $tool 1/$rate completed" \
                "$(awk -v t="$tool" -v f="$kind" -v r="$rate" \
                    '$1 == t && $2 == f && $3 == r && $5 == "ok" {n++} END {print n + 0}' \
                    "$results")" "of $runs" "-"
        done
    done
done
echo
echo "clean runs (s):" $(awk '$3 == "clean" {printf "%s %s  ", $1, $7}' "$results")
