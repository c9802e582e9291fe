#!/usr/bin/env bash
# The manual pages: each renders without a single warning, with groff and with man, and carries
# the sections a reader looks for. Given the build's bin directory, it also checks that every
# option a program lists in its usage text is documented on its page, and for handheld-sim every
# role and fault of its --help.
#
#   tests/man_pages.sh [BIN_DIR]
#
# Exit status 0 all pages pass, 1 a page fails, 77 groff or man is missing (a skip for CTest).
set -uo pipefail
pages_dir=$(cd "$(dirname "$0")/../doc/man" && pwd)
bin=${1:-}
tools=(lightload lightsave optionload optionsave backup restore)
failures=0
checked=0

fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

for program in groff man; do
    if ! command -v "$program" >/dev/null; then
        echo "SKIP: $program is not installed"
        exit 77
    fi
done

# grep -q for the end of a pipe: it reads all its input, so that the writer never dies of a
# closed pipe, which pipefail would count as a failure.
has() {
    grep "$@" >/dev/null
}

# The text of one section of a rendered page, from its heading to the next heading.
section() {
    awk -v name="$2" '/^[A-Z]/ { on = ($0 == name) ; next } on' "$1"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for program in "${tools[@]}" ports handheld-sim; do
    page=$pages_dir/$program.1
    checked=$((checked + 1))
    if [ ! -f "$page" ]; then
        fail "$program: no page $page"
        continue
    fi
    warnings=$(groff -ww -z -man "$page" 2>&1)
    [ -z "$warnings" ] || fail "$program: groff -ww warns: $warnings"

    text=$work/$program.txt
    # Plain ASCII text, 80 columns, whatever the caller's locale.
    if ! LC_ALL=C MANWIDTH=80 man -l "$page" 2>"$work/$program.err" | col -bx >"$text"; then
        fail "$program: man -l failed"
    fi
    [ ! -s "$work/$program.err" ] || fail "$program: man -l warns: $(cat "$work/$program.err")"
    grep -qE "^ *$program +- " "$text" || fail "$program: NAME line missing"

    wanted=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO")
    if [ "$program" != handheld-sim ]; then
        wanted+=("KEY PRESS AND CTRL-C" ENVIRONMENT FILES TROUBLESHOOTING LATENCY)
    fi
    for heading in "${wanted[@]}"; do
        grep -qx "$heading" "$text" || fail "$program: no section $heading"
    done
    if [ "$program" != handheld-sim ]; then
        for variable in IRDEVICE AUXDEVICE; do
            section "$text" ENVIRONMENT | has "$variable" ||
                fail "$program: ENVIRONMENT does not name $variable"
        done
        section "$text" TROUBLESHOOTING | has dialout ||
            fail "$program: TROUBLESHOOTING does not mention the dialout group"
    fi
    if [ "$program" = ports ]; then
        section "$text" EXAMPLES | has "ports /dev/ttyUSB0" ||
            fail "$program: no example that tests a USB serial adapter"
    elif [ "$program" != handheld-sim ]; then
        section "$text" EXAMPLES | has "IRDEVICE=/dev/ttyUSB0 $program" ||
            fail "$program: no example with a USB serial adapter"
        section "$text" TROUBLESHOOTING | has "Can't open" ||
            fail "$program: TROUBLESHOOTING does not explain the port-opening messages"
        section "$text" TROUBLESHOOTING | has -E "run +ports" ||
            fail "$program: TROUBLESHOOTING does not point to ports"
    fi

    [ -n "$bin" ] || continue
    if [ ! -x "$bin/$program" ]; then
        fail "$program: no program $bin/$program"
        continue
    fi
    if [ "$program" = handheld-sim ]; then
        # Options, roles and faults: the first word of their help lines, before the log part.
        "$bin/$program" --help 2>&1 | sed '/^Log/,$d' >"$work/usage"
        names=$(grep -oE '^  (-h, )?--?[a-z0-9-]+|^  [a-z][a-z0-9-]*(=|[[:space:]]|$)' "$work/usage" |
            sed -E 's/^ +(-h, )?//; s/[=[:space:]]$//' | sort -u)
        entries=$(section "$text" OPTIONS; section "$text" ROLES; section "$text" FAULTS)
    else
        # A tool without arguments prints its usage; ports would list the ports instead.
        if [ "$program" = ports ]; then
            "$bin/$program" --help >"$work/usage" 2>&1
        else
            "$bin/$program" </dev/null >"$work/usage" 2>&1
        fi
        names=$(grep -oE '^  --?[a-z0-9][a-z0-9-]*' "$work/usage" | sed 's/^ *//' | sort -u)
        entries=$(section "$text" OPTIONS)
    fi
    [ -n "$names" ] || fail "$program: no options found in its usage text"
    # Each one must have an entry of its own: a tagged paragraph that starts with its name.
    for name in $names; do
        grep -qE -- "^ {7}(-h, )?$name([ ,=:[]|$)" <<<"$entries" ||
            fail "$program: $name of the usage text has no entry on the page"
    done
done

for tool in lightsave optionsave backup; do
    grep -q '^.SS "Where the file is, after success, failure and a kill"' "$pages_dir/$tool.1" ||
        fail "$tool: the page does not say where the file is after success, failure and a kill"
    grep -qF "$tool: the \\fIN\\fP bytes received are kept in \\fIfile\\fP.part" "$pages_dir/$tool.1" ||
        fail "$tool: the page does not give the line of a failed run"
done
grep -qF 'backup "handheld-$(date +%Y%m%d-%H%M%S).bak"' "$work/backup.txt" ||
    fail "backup: the page does not show a dated backup file name"

echo "$checked pages checked, $failures problems"
[ "$failures" -eq 0 ]
