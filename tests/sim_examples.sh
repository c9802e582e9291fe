#!/usr/bin/env bash
# The examples of handheld-sim(1), of its --help and of the README's "Trying the tools by hand",
# each run by bash as a reader would paste it into one terminal: in a fresh directory, the
# programs of BIN_DIR first in PATH (the README's build/bin too). Every command of an example
# must succeed. Only two things are changed: the paths under /tmp become paths of the example's
# own directory, so that runs never meet, and the line runs unpaced unless --paced is given (at
# 9600 bit/s the backup and restore take about nine minutes each). AUXDEVICE names a path that
# does not exist, so that a tool that misses its port never falls back on a real serial port.
#
#   tests/sim_examples.sh BIN_DIR [--paced]
#
# Exit status 0 every example passes, 1 one fails, 77 man is missing (a skip for CTest).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:?usage: sim_examples.sh BIN_DIR [--paced]}" && pwd)
paced=${2:-}
limit=120
[ "$paced" = --paced ] && limit=1500

if ! command -v man >/dev/null; then
    echo "SKIP: man is not installed"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
count=0

# The examples of the rendered page: each run of lines in the example indent.
LC_ALL=C MANWIDTH=80 man -l "$root/doc/man/handheld-sim.1" 2>/dev/null | col -bx |
    awk '/^EXAMPLES/ { on = 1; next } /^[A-Z]/ { if (on) print "#--"; on = 0 }
         on && /^              / { sub(/^              /, ""); print; gap = 0; next }
         on && !gap { print "#--"; gap = 1 }' >"$work/page"
# The example at the end of its --help text.
"$bin/handheld-sim" --help | awk '/^Example/ { on = 1; next }
    on && /^    / { sub(/^    /, ""); print; next } on { print "#--"; on = 0 }' >"$work/help"
# The README's block of shell lines under its heading.
awk '/^## Trying the tools by hand/ { on = 1; next } /^## / { on = 0 }
     on && /^```sh/ { code = 1; next } on && /^```/ { code = 0; print "#--"; next }
     on && code' "$root/README.md" >"$work/readme"

run_examples() {
    local source=$1 from=$2 n=0 example=""
    while IFS= read -r line || [ -n "$line" ]; do
        if [ "$line" != "#--" ]; then
            example+="$line"$'\n'
            continue
        fi
        [ -n "$example" ] || continue
        n=$((n + 1))
        run_one "$from example $n" "$example"
        example=""
    done <"$source"
}

run_one() {
    local name=$1 text=$2 dir
    count=$((count + 1))
    dir=$work/$count
    mkdir -p "$dir/build"
    ln -s "$bin" "$dir/build/bin"
    text=${text//\/tmp\//$dir\/}
    [ "$paced" = --paced ] || text=${text// --baud 9600/}
    # As in a terminal, but every command must succeed, and what it left running ends with it.
    {
        echo 'set -e'
        echo 'trap '\''kill $(jobs -p) 2>/dev/null || true'\'' EXIT'
        printf '%s' "$text"
    } >"$dir/example.sh"
    if (cd "$dir" && PATH="$bin:$PATH" AUXDEVICE="$dir/no-aux" timeout "$limit" bash "$dir/example.sh") \
        >"$dir/output" 2>&1 </dev/null; then
        echo "ok   $name"
    else
        echo "FAIL $name (status $?):"
        sed 's/^/    | /' "$dir/example.sh"
        tail -n 15 "$dir/output" | sed 's/^/    > /'
        failures=$((failures + 1))
    fi
}

run_examples "$work/page" handheld-sim.1
run_examples "$work/help" "handheld-sim --help"
run_examples "$work/readme" README
[ "$count" -gt 0 ] || { echo "FAIL no examples found"; exit 1; }
echo "$count examples run, $failures failed"
[ "$failures" -eq 0 ]
