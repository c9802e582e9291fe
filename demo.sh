#!/usr/bin/env bash
# The main job without hardware: builds the six tools, ports and the simulated handheld, then
# runs a whole session against the simulated handheld in a temporary directory -- a backup of its
# data area, the restore of that backup, an option data file sent and received, a light data file
# sent and received -- and checks that every file arrived byte for byte.
#
#   ./demo.sh            unpaced: the bytes cross the simulated line at once
#   ./demo.sh --paced    the line paced at 9600 bit/s, as on a real link (about 18 minutes)
#
# Exit status 0 only when every transfer ended well and every file arrived identical.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

baud=0
limit=120 # seconds for one transfer
case "${1:-}" in
    "") ;;
    --paced)
        baud=9600
        limit=1200
        ;;
    -h | --help)
        sed -n '2,10s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    *)
        echo "usage: $0 [--paced]" >&2
        exit 2
        ;;
esac

ensure_build_tools
step "build"
# The demonstration needs no test: without GoogleTest the build leaves the tests out.
testing=()
[ -f /usr/include/gtest/gtest.h ] || testing=(-DBUILD_TESTING=OFF)
configure build "${testing[@]}"
# ports too: every port failure points to it.
cmake --build build -j "$(nproc)" --target lightload lightsave optionload optionsave backup restore \
    ports handheld-sim
bin=$PWD/build/bin

if ! command -v perl >/dev/null; then
    echo "demo.sh: perl is needed to make the sample files" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-demo.XXXXXX")
sim_pid=
keep_work=0
cleanup() {
    # Only the script itself cleans up, not a subshell that failed to start a program.
    [ "$BASHPID" = "$$" ] || return 0
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
    fi
    if [ "$keep_work" -eq 0 ]; then
        rm -rf "$work"
    fi
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# make_sample FILE SIZE SEED [light]: SIZE pseudo-random bytes from a fixed seed. A light or option
# data file ends in the end mark 1A, so that the loading tools add no end-mark block, and no full
# block before the last ends in 1A (it would end the transfer there); its second byte is left
# alone by the loading tools' rewrite of "i" and "I".
make_sample() {
    perl -e '
        use integer;
        my ($size, $seed, $marked) = @ARGV;
        my $x = $seed;
        my @b;
        for (1 .. $size) {
            $x = ($x * 1103515245 + 12345) & 0x7fffffff;
            push @b, ($x >> 16) & 0xff;
        }
        if ($marked) {
            $b[1] = 0x42 if $size > 1;
            for (my $i = 511; $i < $size - 1; $i += 512) {
                $b[$i] = 0x1b if $b[$i] == 0x1a;
            }
            $b[$size - 1] = 0x1a;
        }
        print pack("C*", @b);
    ' "$2" "$3" "${4:-}" >"$1"
}

step "sample files in $work"
make_sample "$work/handheld-area.bin" 393216 1
make_sample "$work/notes.opt" 3000 2 light
make_sample "$work/notes.dat" 5000 3 light
ls -l "$work"

summary=()
failures=0

# transfer NAME DIRECTION ROLE SIM_FILE SENT RECEIVED -- TOOL ARGS...: runs the simulated handheld
# in ROLE on SIM_FILE, then the tool against it, and compares SENT with RECEIVED.
transfer() {
    local name=$1 direction=$2 role=$3 sim_file=$4 sent=$5 received=$6
    shift 7
    local link=$work/hh-$name log=$work/sim-$name.log
    step "$name: $* (handheld-sim $role)"
    "$bin/handheld-sim" --baud "$baud" --timeout 60 --link "$link" --log "$log" \
        "$role" "$sim_file" >"$work/sim-$name.pty" &
    sim_pid=$!
    local tries=0
    while [ ! -L "$link" ] && [ "$tries" -lt 200 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    local start tool_status=0 sim_status=0
    start=$(now)
    # No fallback to a real serial port if the link is missing: the auxiliary device fails.
    # A tool that hangs is ended (SIGTERM) after a limit, so that the demonstration cannot hang.
    IRDEVICE=$link AUXDEVICE=$work/no-auxiliary-device timeout --foreground "$limit" \
        "$bin/$1" "${@:2}" || tool_status=$?
    wait "$sim_pid" || sim_status=$?
    sim_pid=
    local seconds
    seconds=$(elapsed "$start" "$(now)")
    echo "handheld-sim: $(tail -n 1 "$log" 2>/dev/null || echo "no log")"
    local size verdict
    size=$(stat -c %s "$sent")
    if [ "$tool_status" -eq 124 ]; then
        verdict="FAILED (no end after ${limit}s, handheld-sim status $sim_status)"
    elif [ "$tool_status" -ne 0 ] || [ "$sim_status" -ne 0 ]; then
        verdict="FAILED (tool status $tool_status, handheld-sim status $sim_status)"
    elif [ ! -f "$received" ] || ! cmp "$sent" "$received"; then
        verdict="DIFFERENT"
    else
        verdict="identical"
    fi
    [ "$verdict" = identical ] || failures=$((failures + 1))
    summary+=("$(printf '%-10s %-16s %7d bytes %7ss  %s' "$name" "$direction" "$size" "$seconds" \
        "$verdict")")
}

session_start=$(now)
cd "$work"
transfer backup "handheld -> PC" backup-send handheld-area.bin handheld-area.bin handheld.bak \
    -- backup handheld.bak
transfer restore "PC -> handheld" restore-receive restored-area.bin handheld.bak \
    restored-area.bin -- restore handheld.bak
transfer optionload "PC -> handheld" option-receive received.opt notes.opt received.opt \
    -- optionload notes.opt
transfer optionsave "handheld -> PC" option-send notes.opt notes.opt saved.opt \
    -- optionsave saved.opt
transfer lightload "PC -> handheld" light-receive received.dat notes.dat received.dat \
    -- lightload -w=0 notes.dat
transfer lightsave "handheld -> PC" light-send notes.dat notes.dat saved.dat \
    -- lightsave saved.dat
cd - >/dev/null

step "result"
printf '%s\n' "${summary[@]}"
total=$(elapsed "$session_start" "$(now)")
pacing="unpaced"
[ "$baud" -eq 0 ] || pacing="paced at $baud bit/s"
if [ "$failures" -eq 0 ]; then
    echo "verdict: all 6 transfers arrived identical ($pacing, ${total}s)"
    exit 0
fi
keep_work=1
echo "verdict: $failures of 6 transfers FAILED ($pacing, ${total}s); files and logs kept in $work"
exit 1
