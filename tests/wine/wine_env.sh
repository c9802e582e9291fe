# Shared by tests/wine/run.sh and bench/wine_idle.sh (sourced, not run): finds or installs the
# cross compiler and Wine, cross-builds the six tools into build-win/, makes sure the Linux
# build has the simulated handheld, and runs a private, quiet Wine prefix under build-win/.
#
# The tools reach the sim's pseudo-terminal by its path in Wine's form (Z:\dev\pts\N): Wine
# opens a terminal device named by path as a comm device, with no per-port setup. COM10 is also
# mapped in the prefix (HKLM\Software\Wine\Ports) to a fixed symlink that a sim can be told to
# make with --link, so that the COMn names can be tried too.

wine_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$wine_root/scripts/common.sh"
wine_build=$wine_root/build-win
linux_build=${OMBRIX_LINUX_BUILD:-$wine_root/build}
wine_com_name=COM10
wine_com_link=$wine_build/com10-link

# One run at a time uses build-win/ (its build, prefix and server): a second one waits here.
wine_lock() {
    mkdir -p "$wine_build"
    exec 9>"$wine_build/.wine-run.lock"
    flock -w 900 9 || { echo "wine: $wine_build stayed busy with another run" >&2; exit 1; }
}

# Sets WINE and WINESERVER when both are there (Debian's wine64 package keeps them in
# /usr/lib/wine and adds no command to the path).
wine_find() {
    WINE=$(command -v wine64 || command -v wine || true)
    [ -z "$WINE" ] && [ -x /usr/lib/wine/wine64 ] && WINE=/usr/lib/wine/wine64
    WINESERVER=$(command -v wineserver || true)
    [ -z "$WINESERVER" ] && [ -x /usr/lib/wine/wineserver64 ] && WINESERVER=/usr/lib/wine/wineserver64
    [ -n "$WINE" ] && [ -n "$WINESERVER" ]
}

# Installs what is missing, as root only; otherwise says why the run is skipped and exits 0.
wine_require_tools() {
    local missing=()
    command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
    wine_find || missing+=(wine64)
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "wine: skipped (missing ${missing[*]}; install them, or run as root to have them installed)"
        exit 0
    fi
    apt_install "${missing[@]}" || { echo "wine: installing ${missing[*]} failed" >&2; exit 1; }
    wine_find || { echo "wine: wine64 installed but not found" >&2; exit 1; }
}

wine_cross_build() {
    local generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    cmake -S "$wine_root" -B "$wine_build" "${generator[@]}" -DOMBRIX_WERROR="${OMBRIX_WERROR:-OFF}" \
        -DCMAKE_TOOLCHAIN_FILE="$wine_root/cmake/mingw-w64.cmake" >/dev/null
    cmake --build "$wine_build" -j "$(nproc)" >"$wine_build/cross-build.log" 2>&1 ||
        { cat "$wine_build/cross-build.log" >&2; return 1; }
}

# The sim comes from the Linux build; it is built there when missing.
wine_require_sim() {
    SIM=$linux_build/bin/handheld-sim
    if [ ! -x "$SIM" ]; then
        local generator=()
        command -v ninja >/dev/null && generator=(-G Ninja)
        cmake -S "$wine_root" -B "$linux_build" "${generator[@]}" >/dev/null
        cmake --build "$linux_build" -j "$(nproc)"
    fi
    [ -x "$SIM" ] || { echo "wine: no handheld-sim in $linux_build/bin" >&2; exit 1; }
}

wine_reg() {
    "$WINE" reg "$@" >/dev/null 2>&1 </dev/null 9>&-
}

# Starts the prefix's server for the whole run (stopped by wine_stop). A new prefix is made
# quiet first: no crash dialog, no debugger attached to a crashing program.
wine_start() {
    export WINEPREFIX=$wine_build/wineprefix
    export WINEARCH=win64
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer
    if [ ! -f "$WINEPREFIX/.ombrix-prefix-1" ]; then
        wine_stop
        rm -rf "$WINEPREFIX"
        "$WINESERVER" -p >/dev/null 2>&1 </dev/null 9>&-
        "$WINE" wineboot -i >/dev/null 2>&1 </dev/null 9>&-
        wine_reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
        # A crash then ends the program at once: the debugger named is no program.
        wine_reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d false /f
        wine_reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f
        wine_reg add 'HKLM\Software\Wine\Ports' /v "$wine_com_name" /d "$wine_com_link" /f
        # The port mapping is read when the prefix's services start.
        "$WINESERVER" -k >/dev/null 2>&1 </dev/null || true
        touch "$WINEPREFIX/.ombrix-prefix-1"
    fi
    "$WINESERVER" -p >/dev/null 2>&1 </dev/null 9>&-
    # The services start now, holding none of the caller's terminals, pipes or its lock.
    "$WINE" wineboot >/dev/null 2>&1 </dev/null 9>&-
}

# wine_pids PATTERN: the processes of this prefix (by their WINEPREFIX) whose name matches.
wine_pids() {
    local pattern=$1 comm pid
    for comm in /proc/[0-9]*/comm; do
        pid=${comm#/proc/}
        pid=${pid%/comm}
        [[ $(cat "$comm" 2>/dev/null) == $pattern ]] || continue
        { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null |
            grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
    done
}

# Stops the prefix's server and its programs. A server whose socket has gone from /tmp (cleaned
# away under it) no longer hears "wineserver -k", so what is left is ended by its id.
wine_stop() {
    [ -n "${WINEPREFIX:-}" ] && [ -n "${WINESERVER:-}" ] || return 0
    "$WINESERVER" -k >/dev/null 2>&1 </dev/null || true
    local pids
    pids=$( (wine_pids 'wine*'; wine_pids '*.exe') | sort -u)
    [ -z "$pids" ] || kill $pids 2>/dev/null || true
}

# A Linux path as a Windows program under Wine names it: Z: and backslashes.
wine_path() {
    local p=$1
    printf 'Z:%s' "${p//\//\\}"
}
