#!/usr/bin/env bash
# Idle CPU of a Windows tool under Wine: lightsave.exe waits for its first frame on a silent line
# (the simulated handheld in its silent role) for SECONDS (default 20), under /usr/bin/time.
# Prints the tool's share of one core, start-up included, and that of the prefix's wineserver,
# which does the waiting for Wine's comm time-outs. Target: under 1 % for the tool.
#   bench/wine_idle.sh [SECONDS]
set -euo pipefail
source "$(dirname "$0")/../tests/wine/wine_env.sh"

seconds=${1:-20}
[ -x /usr/bin/time ] || { echo "wine_idle: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }
wine_lock
wine_require_tools
wine_require_sim
wine_cross_build

work=$wine_build/wine-idle
rm -rf "$work"
mkdir -p "$work"
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    wine_stop
}
trap cleanup EXIT
wine_start

# The prefix's own server, told apart from any other prefix's by its environment.
server_pid=$(wine_pids 'wineserver*' | head -n 1)
[ -n "$server_pid" ] || { echo "wine_idle: the prefix's wineserver was not found" >&2; exit 1; }
server_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }

timeout $((seconds + 30)) "$SIM" --timeout $((seconds + 10)) --log "$work/sim.log" silent \
    >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
    grep -q '^PTY ' "$work/sim.out" && break
    sleep 0.05
done
pty=$(awk '/^PTY /{print $2; exit}' "$work/sim.out")
[ -n "$pty" ] || { echo "wine_idle: the sim printed no PTY line" >&2; exit 1; }

before=$(server_ticks)
(cd "$work" && IRDEVICE=$(wine_path "$pty") AUXDEVICE=$(wine_path "$work/no-aux") \
    /usr/bin/time -f '%e %U %S' -o "$work/time.txt" \
    timeout "$seconds" "$WINE" "$wine_build/bin/lightsave.exe" received.bin \
    </dev/null >/dev/null 2>"$work/tool.err") || true
after=$(server_ticks)
wait "$sim_pid" || true
sim_pid=""

read -r wall user sys < <(tail -n 1 "$work/time.txt")
hz=$(getconf CLK_TCK)
awk -v wall="$wall" -v user="$user" -v sys="$sys" -v ticks=$((after - before)) -v hz="$hz" '
    BEGIN {
        tool = 100 * (user + sys) / wall
        server = 100 * ticks / hz / wall
        printf "idle CPU under Wine, lightsave.exe on a silent line for %.1f s:\n", wall
        printf "  the tool:       %.2f %% of a core (user %.2f s, system %.2f s, start-up included)\n", tool, user, sys
        printf "  its wineserver: %.2f %% of a core\n", server
        printf "  together:       %.2f %% of a core\n", tool + server
    }'
