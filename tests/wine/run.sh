#!/usr/bin/env bash
# The Windows build under Wine: cross-builds the six tools and ports with mingw-w64 and runs them against the
# simulated handheld on pseudo-terminals. Each case compares files byte for byte, exit statuses
# and messages; the run ends with "N passed, N failed" and a non-zero status on any failure.
# Then the end-to-end tests of the Linux build run with the Windows tools through Wine, less the
# cases that Wine cannot do as Windows does (OMBRIX_WINE_E2E_FILTER, a gtest filter, replaces
# that choice; OMBRIX_WINE_E2E_WORKERS sets how many cases run at a time). When the cross
# compiler or Wine is missing and the run is not root's, which could install them, the run is
# skipped.
set -uo pipefail
source "$(dirname "$0")/wine_env.sh"
source "$(dirname "$0")/../../scripts/common.sh"  # make_data, sim_pty

wine_lock
wine_require_tools
wine_require_sim
wine_cross_build || { echo "wine: the cross build failed" >&2; exit 1; }

win_bin=$wine_build/bin
linux_bin=$linux_build/bin
run_dir=$wine_build/wine-run
rm -rf "$run_dir"
mkdir -p "$run_dir"

# Whatever this run started and has not waited for yet (a sim, a tool) goes with it.
cleanup() {
    local pid
    for pid in $(jobs -p); do
        kill "$pid" 2>/dev/null
    done
    wine_stop
}
trap cleanup EXIT
wine_start

check_files=$run_dir/  # check and fail: scripts/common.sh

# sim_start DIR SIM-ARGUMENTS...: starts the sim in the background; sets sim_pid and port (the
# pty's path in Wine's form).
sim_start() {
    local dir=$1
    shift
    timeout 150 "$SIM" --timeout 20 --log "$dir/sim.log" "$@" >"$dir/sim.out" 2>"$dir/sim.err" &
    sim_pid=$!
    local pty
    pty=$(sim_pty "$dir/sim.out") || fail "the sim printed no PTY line" || return 1
    port=$(wine_path "$pty")
}

sim_finish() {
    wait "$sim_pid"
    sim_status=$?
}

# tool_run DIR PORT TOOL ARGUMENTS...: runs the Windows tool in DIR with IRDEVICE=PORT and an
# AUXDEVICE that does not exist (unless aux is set); sets tool_status, tool_err (standard error
# with the carriage returns of Windows text mode taken out) and program (its name as printed).
tool_run() {
    local dir=$1 irdevice=$2 tool=$3
    shift 3
    (cd "$dir" && IRDEVICE="$irdevice" AUXDEVICE="${aux:-$(wine_path "$dir/no-aux")}" \
        timeout 150 "$WINE" "$win_bin/$tool.exe" "$@" </dev/null >"$dir/tool.out" 2>"$dir/tool.err")
    tool_status=$?
    tool_err=$(tr -d '\r' <"$dir/tool.err")
    program=$(wine_path "$win_bin/$tool.exe")
}

case_dir() {
    dir=$run_dir/$1
    mkdir -p "$dir"
}

# The usage path: banner, usage and status as the Linux build gives them, the program's name
# aside.
usage_case() {
    local tool=$1 status=$2
    case_dir "usage_$tool"
    tool_run "$dir" NUL "$tool"
    [ "$tool_status" -eq "$status" ] || fail "status $tool_status, not $status" || return 1
    local windows=${tool_err//"$program"/PROGRAM}
    [[ $windows == Ombrix\ *Ver\ 1.01\ * ]] || fail "no banner first: $windows" || return 1
    grep -qxF "usage: PROGRAM [options] <filename>" <<<"$windows" || fail "no usage line" || return 1
    [ -x "$linux_bin/$tool" ] || fail "no Linux $tool to compare with" || return 1
    local linux
    linux=$(IRDEVICE=/nonexistent "$linux_bin/$tool" 2>&1 >/dev/null </dev/null)
    local linux_status=$?
    linux=${linux//"$linux_bin/$tool"/PROGRAM}
    [ "$linux_status" -eq "$tool_status" ] || fail "Linux says status $linux_status" || return 1
    [ "$windows" == "$linux" ] || fail "text differs from the Linux build's" || return 1
    [ ! -s "$dir/tool.out" ] || fail "something on the standard output stream"
}

# transfer_case NAME SIZE ROLE TOOL [TOOL-OPTIONS...]: the sim plays ROLE, the tool the other
# side; the file that arrives must be the one sent, and both sides end with status 0.
transfer_case() {
    local name=$1 size=$2 role=$3 tool=$4
    shift 4
    case_dir "$name"
    make_data "$dir/data.bin" "$size" || fail "no test data" || return 1
    local sent=$dir/data.bin received=$dir/received.bin
    case $role in
        *-send)
            sim_start "$dir" "$role" "$sent" || return 1
            tool_run "$dir" "$port" "$tool" "$@" received.bin
            ;;
        *)
            # A loading tool's file ends in the end mark, so the frames carry exactly the file.
            [ "$tool" == restore ] || printf '\032' >>"$sent"
            sim_start "$dir" "$role" "$received" || return 1
            tool_run "$dir" "$port" "$tool" "$@" data.bin
            ;;
    esac
    sim_finish
    [ "$tool_status" -eq 0 ] || fail "tool status $tool_status: $(tail -n 1 <<<"$tool_err")" || return 1
    [ "$sim_status" -eq 0 ] || fail "sim status $sim_status: $(tail -n 1 "$dir/sim.log")" || return 1
    cmp -s "$sent" "$received" || fail "the file that arrived differs from the one sent"
}

# The handheld closes the line mid-transfer: one message naming the port, status 1, and a
# receiving tool's file keeps the blocks accepted before.
line_lost_case() {
    local name=$1 role=$2 tool=$3 kept=$4
    shift 4
    case_dir "$name"
    make_data "$dir/data.bin" 1300 || fail "no test data" || return 1
    if [ "$role" == light-send ]; then
        sim_start "$dir" --fault close=2 "$role" "$dir/data.bin" || return 1
        tool_run "$dir" "$port" "$tool" "$@" received.bin
    else
        sim_start "$dir" --fault close=2 "$role" "$dir/received.bin" || return 1
        tool_run "$dir" "$port" "$tool" "$@" data.bin
    fi
    sim_finish
    [ "$tool_status" -eq 1 ] || fail "status $tool_status, not 1" || return 1
    local last
    last=$(tail -n 1 <<<"$tool_err")
    if [ "$kept" -ge 0 ]; then
        # A receiving tool keeps what arrived as received.bin.part and says so after the message.
        [ "$last" = "$program: the $kept bytes received are kept in received.bin.part" ] ||
            fail "last line: $last" || return 1
        last=$(tail -n 2 <<<"$tool_err" | head -n 1)
    fi
    # A progress line may still be open before the message.
    [[ $last == *"$program: lost the line on $port ("*")" ]] || fail "message: $last" || return 1
    if [ "$kept" -ge 0 ]; then
        [ ! -e "$dir/received.bin" ] || fail "a failed run took the file's name" || return 1
        cmp -s <(head -c "$kept" "$dir/data.bin") "$dir/received.bin.part" ||
            fail "the file does not hold the first $kept bytes"
    fi
}

# wait_bounded PID SECONDS: waits for the process; sets waited_status. Kills it and fails when it
# is still running after SECONDS.
wait_bounded() {
    local pid=$1 limit=$2
    for _ in $(seq $((limit * 20))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        wait "$pid"
        fail "still running $limit s later"
        return 1
    fi
    wait "$pid"
    waited_status=$?
}

wait_for_size() {
    local path=$1 size=$2
    for _ in $(seq 200); do
        [ "$(stat -c %s "$path" 2>/dev/null || echo 0)" -ge "$size" ] && return 0
        sleep 0.05
    done
    fail "$path never held $size bytes"
}

# wait_for_writing DIR SIZE: until the file a receiving tool writes for DIR/received.bin,
# received.bin.part and six letters or digits, holds SIZE bytes.
wait_for_writing() {
    local dir=$1 size=$2
    for _ in $(seq 200); do
        [ "$(cat "$dir"/received.bin.part.?????? 2>/dev/null | wc -c)" -ge "$size" ] && return 0
        sleep 0.05
    done
    fail "$dir/received.bin.part.* never held $size bytes"
}

# kept_block_1: after a stop by Ctrl-C, its line after the banner, then block 1 kept as
# received.bin.part, said in the last line.
kept_block_1() {
    local err=$1
    [ "$(tr -d '\r' <"$err" | wc -l)" -eq 3 ] ||
        fail "more than the banner, the stop's line and the kept line" || return 1
    tr -d '\r' <"$err" | sed -n 2p | grep -q ": SIGINT ended the transfer$" ||
        fail "no line for the stop: $(sed -n 2p "$err")" || return 1
    tr -d '\r' <"$err" | tail -n 1 | grep -q ": the 512 bytes received are kept in received.bin.part$" ||
        fail "no kept line: $(tail -n 1 "$err")" || return 1
    cmp -s <(head -c 512 "$dir/data.bin") "$dir/received.bin.part" || fail "block 1 not kept"
}

# Ctrl-C (SIGINT, which Wine hands to the console control handler) while the handheld is
# silent: status 1, nothing but the banner, the line of the stop and the line saying that block 1
# is kept in received.bin.part.
ctrl_c_case() {
    case_dir ctrl_c_keeps_the_file
    make_data "$dir/data.bin" 1300 || fail "no test data" || return 1
    sim_start "$dir" --fault silence=2 light-send "$dir/data.bin" || return 1
    (cd "$dir" && exec env IRDEVICE="$port" AUXDEVICE="$(wine_path "$dir/no-aux")" \
        "$WINE" "$win_bin/lightsave.exe" received.bin </dev/null >"$dir/tool.out" 2>"$dir/tool.err") &
    local pid=$!
    wait_for_writing "$dir" 512 || { kill "$pid"; return 1; }
    kill -INT "$pid"
    wait_bounded "$pid" 5 || return 1
    sim_finish
    [ "$waited_status" -eq 1 ] || fail "status $waited_status, not 1" || return 1
    kept_block_1 "$dir/tool.err"
}

# A key typed at the console (Wine's console on a pseudo-terminal that script(1) provides) while
# the handheld is silent: status 1 at once, block 1 kept in received.bin.part.
console_key_case() {
    command -v script >/dev/null || fail "no script command (util-linux)" || return 1
    case_dir console_key_ends_the_wait
    make_data "$dir/data.bin" 1300 || fail "no test data" || return 1
    sim_start "$dir" --fault silence=2 light-send "$dir/data.bin" || return 1
    mkfifo "$dir/keys"
    local command
    command=$(printf 'cd %q && exec %q %q received.bin' "$dir" "$WINE" "$win_bin/lightsave.exe")
    IRDEVICE=$port AUXDEVICE=$(wine_path "$dir/no-aux") \
        script -qfec "$command" /dev/null <"$dir/keys" >"$dir/console.txt" 2>&1 &
    local pid=$!
    exec 3>"$dir/keys"
    wait_for_writing "$dir" 512 || { exec 3>&-; kill "$pid"; return 1; }
    printf x >&3
    wait_bounded "$pid" 5
    local ended=$?
    exec 3>&-
    sim_finish
    [ "$ended" -eq 0 ] || return 1
    [ "$waited_status" -eq 1 ] || fail "status $waited_status, not 1" || return 1
    ! grep -q "lost the line" "$dir/console.txt" || fail "the line was lost first" || return 1
    cmp -s <(head -c 512 "$dir/data.bin") "$dir/received.bin.part" || fail "block 1 not kept"
}

# IRDEVICE names a device that is no comm port (NUL): the IOCTL is refused, and the transfer runs
# over the auxiliary device, here the sim's pty: aux_case TOOL ROLE [TOOL-OPTIONS...].
aux_case() {
    local tool=$1 role=$2
    shift 2
    case_dir "aux_device_carries_$tool"
    make_data "$dir/data.bin" 1300 || fail "no test data" || return 1
    if [ "$role" == light-send ]; then
        sim_start "$dir" "$role" "$dir/data.bin" || return 1
        aux=$port tool_run "$dir" NUL "$tool" "$@" received.bin
    else
        printf '\032' >>"$dir/data.bin"
        sim_start "$dir" "$role" "$dir/received.bin" || return 1
        aux=$port tool_run "$dir" NUL "$tool" "$@" data.bin
    fi
    sim_finish
    [ "$tool_status" -eq 0 ] || fail "status $tool_status: $tool_err" || return 1
    [ "$sim_status" -eq 0 ] || fail "sim status $sim_status" || return 1
    grep -qxF "Can't get MCD-ID" <<<"$tool_err" || fail "no MCD-ID message" || return 1
    grep -qxF "$program: cannot open tty NUL" <<<"$tool_err" || fail "no tty message" || return 1
    grep -qxF "$program: using the auxiliary device $port (AUXDEVICE) instead; a key or Ctrl-C ends the wait" \
        <<<"$tool_err" || fail "no line naming the auxiliary device" || return 1
    cmp -s "$dir/data.bin" "$dir/received.bin" || fail "the file that arrived differs"
}

# A plain file as IRDEVICE is refused like a disk file under DOS; a missing auxiliary device
# then ends the tool with one message and status 1.
refused_case() {
    case_dir plain_file_refused_and_no_aux
    echo plain >"$dir/plain.txt"
    tool_run "$dir" plain.txt lightsave received.bin
    [ "$tool_status" -eq 1 ] || fail "status $tool_status, not 1" || return 1
    local expected
    expected="Can't get MCD-ID
$program: plain.txt is not a serial port
$program: cannot open tty plain.txt
$program: using the auxiliary device $(wine_path "$dir/no-aux") (AUXDEVICE) instead; a key or Ctrl-C ends the wait
$program: to find your port, run ports and set IRDEVICE to it"
    [[ $tool_err == *"$expected"* ]] || fail "messages: $tool_err" || return 1
    local last
    last=$(tail -n 1 <<<"$tool_err")
    [[ $last == "$program: cannot open the auxiliary device $(wine_path "$dir/no-aux"): "* ]] ||
        fail "last message: $last"
}

# A bare COMn name reaches the comm device; COM10 and above exist only as \\.\COMn.
com_name_case() {
    case_dir com10_by_name
    make_data "$dir/data.bin" 2000 || fail "no test data" || return 1
    sim_start "$dir" --link "$wine_com_link" option-send "$dir/data.bin" || return 1
    tool_run "$dir" "$wine_com_name" optionsave received.bin
    sim_finish
    [ "$tool_status" -eq 0 ] || fail "status $tool_status: $(tail -n 1 <<<"$tool_err")" || return 1
    [ "$sim_status" -eq 0 ] || fail "sim status $sim_status" || return 1
    cmp -s "$dir/data.bin" "$dir/received.bin" || fail "the file that arrived differs"
}

# ports.exe lists the COM ports that Wine gives Windows programs, COM10 (the test's own) among
# them, and opens none of them.
ports_list_case() {
    case_dir ports_lists_the_com_ports
    tool_run "$dir" NUL ports
    [ "$tool_status" -eq 0 ] || fail "status $tool_status: $tool_err" || return 1
    local listing
    listing=$(tr -d '\r' <"$dir/tool.out")
    grep -qE "^$wine_com_name: " <<<"$listing" || fail "no $wine_com_name in: $listing" || return 1
    ! grep -qvE '^COM[0-9]+: ' <<<"$listing" || fail "a line that is no COM port: $listing"
}

# ports.exe DEVICE sends 0x00 bytes on the sim's line and tells an echoing line from a
# silent one: ports_test_case NAME ECHO|CABLE [SIM-OPTIONS...].
ports_test_case() {
    local name=$1 kind=$2
    shift 2
    case_dir "$name"
    sim_start "$dir" --rx-dump "$dir/rx.bin" "$@" silent || return 1
    tool_run "$dir" NUL ports "$port"
    sim_finish
    [ "$tool_status" -eq 0 ] || fail "status $tool_status: $tool_err" || return 1
    [ "$sim_status" -eq 0 ] || fail "sim status $sim_status" || return 1
    local out
    out=$(tr -d '\r' <"$dir/tool.out")
    if [ "$kind" = ECHO ]; then
        [ "$(sed -n 1p <<<"$out")" = "$port: echoes: an infrared adapter or a line with echo; use IRDEVICE=$port" ] ||
            fail "output: $out" || return 1
        sed -n 2p <<<"$out" | grep -qE "^$(sed 's/[\\.]/\\&/g' <<<"$port"): round trip [0-9.]+ ms \(the median of 9\); a full restore will take about [0-9.]+ times its line time here$" ||
            fail "no round trip: $out" || return 1
    else
        [ "$out" = "$port: no echo: a cable; give -ne to every tool" ] || fail "output: $out" ||
            return 1
    fi
    local sent=00
    [ "$kind" = CABLE ] || sent=000000000000000000  # nine round trips
    [ "$(od -An -tx1 "$dir/rx.bin" | tr -d ' \n')" = "$sent" ] || fail "sent: $(od -An -tx1 "$dir/rx.bin")"
}

# The ZIP package: the six programs and the README, and a program from it runs.
package_case() {
    case_dir package
    cmake --build "$wine_build" --target package >"$dir/package.log" 2>&1 || fail "no package" || return 1
    local zip
    zip=$(ls "$wine_build"/ombrix-tools-*-win64.zip 2>/dev/null | head -n 1)
    [ -n "$zip" ] || fail "no ZIP file" || return 1
    (cd "$dir" && cmake -E tar xf "$zip") || fail "the ZIP does not unpack" || return 1
    local top
    top=$(basename "$zip" .zip)
    for tool in lightload lightsave optionload optionsave backup restore ports; do
        [ -f "$dir/$top/$tool.exe" ] || fail "no $tool.exe in the ZIP" || return 1
    done
    [ -f "$dir/$top/README.md" ] || fail "no README.md in the ZIP" || return 1
    (cd "$dir" && timeout 60 "$WINE" "$dir/$top/restore.exe" </dev/null >/dev/null 2>"$dir/usage.txt")
    local status=$?
    [ "$status" -eq 1 ] || fail "the packaged restore.exe gave status $status" || return 1
    grep -q "usage: .*restore.exe \[options\] <filename>" "$dir/usage.txt" ||
        fail "the packaged restore.exe gave no usage"
}

# The end-to-end tests with the tools run through Wine (see doc/windows.md). Left out is what
# Wine cannot do as Windows does:
e2e_left_out=(
    # exclusive use of a port: Wine opens a pseudo-terminal for a second program as well
    'tools/shared_port.*'
    # SIGTERM, SIGHUP and SIGQUIT: no Windows counterpart; Wine's process is ended by the signal
    # itself; nor for a POSIX terminal's job control or a file-size limit
    '*SIGTERM' '*SIGHUP' '*SIGQUIT' 'host_ends.*'
    # what keeps an old file on POSIX only: symbolic links, the errno text, /dev/null, modes and
    # owners, permissions, name lengths, SIGKILL, a tmpfs
    '*/keeps_the_old_file.when_the_port_is_wrong/through_a_link'
    '*/keeps_the_old_file.when_the_port_is_wrong/a_directory_in_the_way'
    'keeps_the_old_file.but_never_renames_a_device'
    'last_good_file.keeps_the_mode_and_the_group' 'last_good_file.links_as_the_manual_says'
    'last_good_file.a_group_not_carried_over_gets_no_rights'
    'last_good_file.a_long_name_is_written_in_place'
    'last_good_file.no_free_inode_is_refused_before_the_port' '*SIGKILL'
    '*/where_no_new_file_can_be_made.*'
    # a key on a pipe: Wine's pipes from Linux refuse PeekNamedPipe (ERROR_NOT_SUPPORTED)
    '*/key' '*_key' 'lightload.pauses_after_a_frame_and_a_key_ends_the_pause'
    'lightload.a_link_that_never_echoes_is_waited_on_and_named_once'
    # the port failures' reasons and the ports program on POSIX: errno texts, other users,
    # /proc and sysfs; ports.exe has cases of its own above
    'ports/*' 'port_failure.*' 'ports_test_a_line.*' 'ports_listing.*'
    # a POSIX terminal as standard error (the status line), a fifo as restore's file
    'status_line.*' 'runs/status_line.*' 'restore.takes_a_pipe_that_brings_data'
    # a POSIX terminal as standard input and error: restore's question; the table of waits and
    # ends, whose every row runs with a terminal for standard error
    'short_restore.*' 'table/waits_and_ends.*'
)
e2e_filter() {
    local IFS=:
    echo "${OMBRIX_WINE_E2E_FILTER:--${e2e_left_out[*]}}"
}

# e2e_cases E2E: the names of the cases that the filter leaves, one a line.
e2e_cases() {
    "$1" --gtest_list_tests --gtest_filter="$(e2e_filter)" 2>/dev/null |
        awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}'
}

# Runs the end-to-end cases in this run's prefix, each in a process of its own and WORKERS at a
# time (a case starts as soon as one ends: the whole-area ones take one to three minutes under Wine),
# and adds each case to passed or failed. A case that did not end in "OK" (a failure, a crash, a
# case killed at its time limit) counts as failed; one whose log says that Wine did not start a
# program is first run once more, alone.
e2e_run() {
    local e2e=$1 workers=$2
    case_dir e2e
    e2e_cases "$e2e" >"$dir/cases"
    local listed
    listed=$(wc -l <"$dir/cases")
    if [ "$listed" -eq 0 ]; then
        echo "FAILED  e2e: no cases listed by $e2e"
        failed=$((failed + 1))
        return
    fi
    local started=$SECONDS index=0 name
    while IFS= read -r name; do
        while [ "$(jobs -rp | wc -l)" -ge "$workers" ]; do
            wait -n
        done
        index=$((index + 1))
        OMBRIX_TOOL_PREFIX=$WINE OMBRIX_BIN_DIR=$win_bin OMBRIX_EXE_SUFFIX=.exe \
            OMBRIX_PORT_NAME='Z:%s' OMBRIX_TIME_SCALE=3 timeout 900 "$e2e" --gtest_filter="$name" \
            </dev/null >"$dir/case$index.log" 2>&1 9>&- &
    done <"$dir/cases"
    wait
    local ok=0 log
    index=0
    while IFS= read -r name; do
        index=$((index + 1))
        log=$dir/case$index.log
        # Wine, loaded, now and then ends a program before its main routine (status 1, not a
        # byte written): such a case runs once more, alone, and the run says so.
        if ! grep -q '^\[       OK \]' "$log" && grep -q '^e2e: the program never started' "$log"; then
            mv "$log" "$log.first"
            OMBRIX_TOOL_PREFIX=$WINE OMBRIX_BIN_DIR=$win_bin OMBRIX_EXE_SUFFIX=.exe \
                OMBRIX_PORT_NAME='Z:%s' OMBRIX_TIME_SCALE=3 timeout 900 "$e2e" --gtest_filter="$name" \
                </dev/null >"$log" 2>&1 9>&-
            echo "AGAIN   e2e $name: Wine did not start one of its programs (first log in $log.first)"
        fi
        if grep -q '^\[       OK \]' "$log"; then
            ok=$((ok + 1))
        else
            echo "FAILED  e2e $name (log in $log)"
        fi
    done <"$dir/cases"
    echo "e2e     $ok of $listed cases passed in $((SECONDS - started)) s, $workers at a time"
    passed=$((passed + ok))
    failed=$((failed + listed - ok))
}

echo "==> the Windows tools under Wine ($("$WINE" --version 2>/dev/null))"
for entry in lightload:1 lightsave:255 optionload:1 optionsave:255 backup:1 restore:1; do
    check "usage_${entry%%:*}" usage_case "${entry%%:*}" "${entry##*:}"
done

check lightsave_receives transfer_case lightsave_receives 3000 light-send lightsave
check lightload_sends transfer_case lightload_sends 3000 light-receive lightload -w=0
check optionsave_receives transfer_case optionsave_receives 3000 option-send optionsave
check optionload_sends transfer_case optionload_sends 3000 option-receive optionload
check backup_receives transfer_case backup_receives 393216 backup-send backup
check restore_sends transfer_case restore_sends 393216 restore-receive restore

check lightsave_line_lost line_lost_case lightsave_line_lost light-send lightsave 512
check lightload_line_lost line_lost_case lightload_line_lost light-receive lightload -1 -w=0
check ctrl_c_keeps_the_file ctrl_c_case
check console_key_ends_the_wait console_key_case
check aux_device_carries_lightsave aux_case lightsave light-send
check aux_device_carries_lightload aux_case lightload light-receive -w=0
check plain_file_refused_and_no_aux refused_case
check com10_by_name com_name_case
check ports_lists_the_com_ports ports_list_case
check ports_tests_an_echoing_line ports_test_case ports_tests_an_echoing_line ECHO
check ports_tests_a_cable ports_test_case ports_tests_a_cable CABLE --no-echo
check package package_case

e2e=$linux_build/bin/e2e_tests
if cmake --build "$linux_build" --target e2e_tests >"$run_dir/e2e-build.log" 2>&1 && [ -x "$e2e" ]; then
    # Half the cores, 2 to 8: the tools and the one wineserver share the rest.
    workers=$(($(nproc) / 2))
    workers=$((workers < 2 ? 2 : workers > 8 ? 8 : workers))
    e2e_run "$e2e" "${OMBRIX_WINE_E2E_WORKERS:-$workers}"
else
    echo "FAILED  e2e: $linux_build has no e2e_tests to run ($run_dir/e2e-build.log)"
    failed=$((failed + 1))
fi

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
