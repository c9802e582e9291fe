#!/usr/bin/env bash
# Unpaced transfers over pseudo-terminals, through the sim's relay (two ptys joined, no pacing):
#   ours:   a full restore -> backup round trip of the 393,216-byte data area (echo on);
#   ZMODEM: Debian's lrzsz, sz on side A and rz on side B (relay --no-echo), the same bytes.
# For each: wall and CPU time (user+sys of both programs) per byte that crossed the line (the
# relay's dumps of both sides), and the peak memory (maximum RSS) of each program; then the ratio
# ours / ZMODEM of the same run.
# ZMODEM's wall ends when sz exits: sz exits once rz has taken the whole file and answered the
# end of the session. rz then waits for sz's "OO" (the session's last two bytes), which sz may
# throw away itself (it flushes its terminal right after writing them) before the relay reads
# them; rz's wait for them is not transfer time and is not counted.
# Usage: bench/unpaced.sh [--short] [--record FILE]   (--short changes nothing here)

need_lrzsz=1
source "$(dirname "$0")/lib.sh"
bench_options "$@"
bench_prepare

area=393216
random_file "$work/area.bin" $area

# ours: restore on A sends the file, backup on B writes it.
sim_start ours --timeout 60 relay
relay_ours=$sim_pid
start=$EPOCHREALTIME
IRDEVICE=$pty_b timed_start backup "$bin/backup" "$work/backup.bin"
backup_pid=$timed_pid
IRDEVICE=$pty_a timed_start restore "$bin/restore" "$work/area.bin"
restore_pid=$timed_pid
restore_status=0 backup_status=0
wait_bounded "$restore_pid" 300 || restore_status=$?
wait_bounded "$backup_pid" 30 || backup_status=$?
ours_wall=$(calc "$EPOCHREALTIME - $start")
wait_bounded "$relay_ours" 15 || true
timed_figures restore
restore_cpu=$cpu restore_rss=$rss
timed_figures backup
backup_cpu=$cpu backup_rss=$rss
ours_bytes=$(($(size "$work/ours.rx") + $(size "$work/ours.tx")))
ours_ok=1
if [ $restore_status -ne 0 ] || [ $backup_status -ne 0 ] || ! cmp -s "$work/area.bin" "$work/backup.bin"; then
    ours_ok=0
    echo "ours: FAILED (restore $restore_status, backup $backup_status, or the data differs)"
fi

# zmodem TAG MEASURE: one ZMODEM transfer, rz on B writing into its own directory, sz on A.
# MEASURE cpu: the shell's own timer (1 ms resolution: sz and rz need little) gives each
# program's wall and CPU time in $work/TAG.{sz,rz}.time; MEASURE rss: /usr/bin/time gives their
# peak memory. Sets zmodem_wall (start to sz's exit), zmodem_bytes and zmodem_ok.
zmodem() {
    local tag=$1 measure=$2
    mkdir -p "$work/$tag.dir"
    sim_start "$tag" --timeout 60 --no-echo relay
    local relay=$sim_pid start rz_pid sz_pid
    start=$EPOCHREALTIME
    if [ "$measure" = cpu ]; then
        (
            cd "$work/$tag.dir"
            TIMEFORMAT='%3R %3U %3S'
            { time rz -q -y -t 10 <"$pty_b" >"$pty_b" 2>"$work/$tag.rz.err"; } \
                2>"$work/$tag.rz.time"
        ) &
        rz_pid=$!
        (
            TIMEFORMAT='%3R %3U %3S'
            { time sz -q "$work/area.bin" <"$pty_a" >"$pty_a" 2>"$work/$tag.sz.err"; } \
                2>"$work/$tag.sz.time"
        ) &
        sz_pid=$!
    else
        (cd "$work/$tag.dir" && exec /usr/bin/time -f '%e %U %S %M' -o "$work/$tag.rz.time" \
            rz -q -y -t 10 <"$pty_b" >"$pty_b" 2>"$work/$tag.rz.err") &
        rz_pid=$!
        /usr/bin/time -f '%e %U %S %M' -o "$work/$tag.sz.time" sz -q "$work/area.bin" \
            <"$pty_a" >"$pty_a" 2>"$work/$tag.sz.err" &
        sz_pid=$!
    fi
    timed_pids+=("$rz_pid" "$sz_pid")
    local sz_status=0 rz_status=0
    wait_bounded "$sz_pid" 120 || sz_status=$?
    zmodem_wall=$(calc "$EPOCHREALTIME - $start")
    wait_bounded "$rz_pid" 60 || rz_status=$?
    wait_bounded "$relay" 15 || true
    zmodem_bytes=$(($(size "$work/$tag.rx") + $(size "$work/$tag.tx")))
    zmodem_ok=1
    if [ $sz_status -ne 0 ] || ! cmp -s "$work/area.bin" "$work/$tag.dir/area.bin"; then
        zmodem_ok=0
        echo "ZMODEM: FAILED (sz $sz_status, rz $rz_status, or the data differs)"
    fi
}

zmodem zm_rss rss
zmodem_rss_ok=$zmodem_ok
sz_rss=$(tail -n 1 "$work/zm_rss.sz.time" | awk '{print $4}')
rz_rss=$(tail -n 1 "$work/zm_rss.rz.time" | awk '{print $4}')
zmodem zm cpu
[ $zmodem_rss_ok = 1 ] || zmodem_ok=0
sz_cpu=$(tail -n 1 "$work/zm.sz.time" | awk '{printf "%.3f", $2 + $3}')
rz_cpu=$(tail -n 1 "$work/zm.rz.time" | awk '{printf "%.3f", $2 + $3}')

ours_cpu=$(calc "$restore_cpu + $backup_cpu")
zmodem_cpu=$(calc "$sz_cpu + $rz_cpu")
us() { calc "1e6 * $1 / $2"; }
printf '%-8s %9s %8s %8s %12s %12s %12s\n' "" bytes wall_s cpu_s wall_us/B cpu_us/B "peak RSS KiB"
printf '%-8s %9s %8.3f %8.3f %12.3f %12.3f %12s\n' ours "$ours_bytes" "$ours_wall" "$ours_cpu" \
    "$(us "$ours_wall" "$ours_bytes")" "$(us "$ours_cpu" "$ours_bytes")" \
    "restore $restore_rss, backup $backup_rss"
printf '%-8s %9s %8.3f %8.3f %12.3f %12.3f %12s\n' ZMODEM "$zmodem_bytes" "$zmodem_wall" \
    "$zmodem_cpu" "$(us "$zmodem_wall" "$zmodem_bytes")" "$(us "$zmodem_cpu" "$zmodem_bytes")" \
    "sz $sz_rss, rz $rz_rss"
echo "(CPU time: ours from /usr/bin/time, 0.01 s resolution; ZMODEM from the shell's timer, 1 ms, in a"
echo " second transfer beside the one that /usr/bin/time measures for the peak memory.)"
if [ $ours_ok = 1 ] && [ $zmodem_ok = 1 ]; then
    ratio=$(calc "$ours_wall / $zmodem_wall")
    cpu_ratio=n/a
    if awk "BEGIN {exit !($zmodem_cpu > 0)}"; then
        cpu_ratio=$(calc "$ours_cpu / $zmodem_cpu")
    fi
    # Echo waits per block of the round trip: restore 39 (ENQ 8, the data frame's header 13, its
    # data and checksum 2, SYN 8, ACK 8), backup 39 (SYN 8, ACK 8, ENQ 8, the verdict frame 15).
    waits=$((771 * 78))
    echo "Meaning: ours / ZMODEM wall $ratio, CPU $cpu_ratio. Our protocol waits for the echo of" \
        "every command byte, 78 waits a block, $waits for the 771 blocks: that is" \
        "$(us "$ours_wall" $waits) us per echo round trip through the ptys and the relay, which" \
        "is all of our wall time; ZMODEM streams the file and waits only at the session's ends."
    record "unpaced: ours wall per byte" "$(us "$ours_wall" "$ours_bytes")" "us" "-"
    record "unpaced: ours CPU per byte" "$(us "$ours_cpu" "$ours_bytes")" "us" "-"
    record "unpaced: restore peak RSS" "$(calc "$restore_rss / 1024")" MiB "-"
    record "unpaced: backup peak RSS" "$(calc "$backup_rss / 1024")" MiB "-"
    record "unpaced: ZMODEM wall per byte" "$(us "$zmodem_wall" "$zmodem_bytes")" "us" "-"
    record "unpaced: ZMODEM CPU per byte" "$(us "$zmodem_cpu" "$zmodem_bytes")" "us" "-"
    record "unpaced: sz peak RSS" "$(calc "$sz_rss / 1024")" MiB "-"
    record "unpaced: rz peak RSS" "$(calc "$rz_rss / 1024")" MiB "-"
    record "unpaced: wall ours/ZMODEM" "$ratio" "" "-"
    [ "$cpu_ratio" = n/a ] || record "unpaced: CPU ours/ZMODEM" "$cpu_ratio" "" "-"
else
    record "unpaced: run" "FAILED" "" "ok"
fi
