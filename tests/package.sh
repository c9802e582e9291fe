#!/usr/bin/env bash
# The Debian packages and the install, as a distribution would take them: builds both packages
# from a build tree with cpack run in a scratch folder, then checks their file lists, control
# fields, changelog, copyright and manual pages, the hardening and stripping of every program,
# the installed names in the programs' own messages, a `cmake --install`, and lintian (no error,
# no warning). lintian is installed when it is missing and the run is root's; otherwise that check
# is skipped and the run says so.
#
#   tests/package.sh [BUILD_DIR]      (default build/, configured and built)
#
# Ends with "package: N passed, N failed"; exit status 1 on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/common.sh"
build=$(cd "${1:-$root/build}" && pwd) || exit 1
tools=(lightload lightsave optionload optionsave backup restore)
programs=("${tools[@]}" ports)
# Exit status of a wrong command line, by tool.
declare -A usage_status=([lightload]=1 [lightsave]=255 [optionload]=1 [optionsave]=255 [backup]=1
    [restore]=1)

skipped=""

for command in cpack dpkg-deb readelf; do
    if ! command -v "$command" >/dev/null; then
        echo "package: skipped ($command is not installed)"
        exit 0
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
tools_deb=$build/ombrix-tools_${version}_$arch.deb
sim_deb=$build/ombrix-handheld-sim_${version}_$arch.deb

build_packages() {
    rm -f "$tools_deb" "$sim_deb"
    cmake --build "$build" >"$work/build.log" 2>&1 || fail "the build failed: $work/build.log" || return 1
    mkdir -p "$work/cwd"
    (cd "$work/cwd" && cpack --config "$build/CPackConfig.cmake") >"$work/cpack.log" 2>&1 ||
        fail "cpack failed: $(tail -n 3 "$work/cpack.log")" || return 1
    [ -f "$tools_deb" ] && [ -f "$sim_deb" ] || fail "no $tools_deb and $sim_deb" || return 1
    [ -z "$(ls -A "$work/cwd")" ] || fail "cpack left $(ls -A "$work/cwd") in the current folder"
}

# file_list DEB: the regular files of a package, one a line, sorted.
file_list() {
    dpkg-deb -c "$1" | awk '$1 ~ /^-/ {sub(/^\.\//, "", $6); print $6}' | sort
}

tools_files() {
    local expected=(usr/share/doc/ombrix-tools/README.md usr/share/doc/ombrix-tools/changelog.gz
        usr/share/doc/ombrix-tools/copyright)
    local tool
    for tool in "${programs[@]}"; do
        expected+=("usr/bin/ombrix-$tool" "usr/share/man/man1/ombrix-$tool.1.gz")
    done
    diff <(printf '%s\n' "${expected[@]}" | sort) <(file_list "$tools_deb") >"$work/diff" ||
        fail "files differ from the expected ones: $(tr '\n' ' ' <"$work/diff")"
}

sim_files() {
    local expected=(usr/bin/handheld-sim usr/share/man/man1/handheld-sim.1.gz
        usr/share/doc/ombrix-handheld-sim/changelog.gz usr/share/doc/ombrix-handheld-sim/copyright)
    diff <(printf '%s\n' "${expected[@]}" | sort) <(file_list "$sim_deb") >"$work/diff" ||
        fail "files differ from the expected ones: $(tr '\n' ' ' <"$work/diff")"
    local depends
    depends=$(dpkg-deb -f "$sim_deb" Depends)
    [[ $depends != *ombrix* ]] || fail "depends on the tools' package: $depends"
}

# The same maintainer in both packages and in the changelog, the team's name and an address.
control_fields() {
    local deb maintainer signer
    for deb in "$tools_deb" "$sim_deb"; do
        maintainer=$(dpkg-deb -f "$deb" Maintainer)
        [[ $maintainer =~ ^Ombrix\ tools\ developers\ \<[^\ @]+@[^\ @]+\>$ ]] ||
            fail "$(basename "$deb"): Maintainer is \"$maintainer\"" || return 1
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
            fail "$(basename "$deb"): Version is not $version" || return 1
    done
    signer=$(zcat "$work/tools/usr/share/doc/ombrix-tools/changelog.gz" | sed -n 's/^ -- \(.*>\)  .*/\1/p')
    [ "$signer" = "$maintainer" ] || fail "the changelog is signed by \"$signer\""
}

extract() {
    dpkg-deb -x "$tools_deb" "$work/tools" && dpkg-deb -x "$sim_deb" "$work/sim" ||
        fail "dpkg-deb -x failed"
}

# The changelog names this version first; the copyright file carries the banner's holder and the
# licence of LICENSE.
changelog_and_copyright() {
    local doc copyright=$build/package-files/copyright
    for doc in "$work/tools/usr/share/doc/ombrix-tools" "$work/sim/usr/share/doc/ombrix-handheld-sim"; do
        zcat "$doc/changelog.gz" | sed -n 1p | grep -qF "ombrix-tools ($version) " ||
            fail "$doc/changelog.gz does not start with version $version" || return 1
        cmp -s "$doc/copyright" "$copyright" ||
            fail "$doc/copyright is not the generated one" || return 1
    done
    local holder
    holder=$("$work/tools/usr/bin/ombrix-restore" </dev/null 2>&1 | head -n 1 | sed -n 's/.*(C) //p')
    [ -n "$holder" ] || fail "no copyright line in the banner" || return 1
    grep -qxF "Copyright (C) $holder" "$root/LICENSE" || fail "LICENSE does not name \"$holder\"" ||
        return 1
    grep -qxF "Copyright: $holder" "$copyright" || fail "copyright does not name \"$holder\"" ||
        return 1
    grep -qF " Permission is hereby granted, free of charge" "$copyright" ||
        fail "copyright does not carry the licence"
}

# hardened_and_stripped ELF...: PIE, full RELRO, bind-now, the stack protector and fortified
# calls; no symbol table, no debugging information, no compiler notes.
hardened_and_stripped() {
    local elf name header segments dynamic symbols sections left
    for elf in "$@"; do
        name=$(basename "$elf")
        # Read whole before grep -q, which would cut readelf short (a failure under pipefail).
        header=$(readelf -hW "$elf") segments=$(readelf -lW "$elf") dynamic=$(readelf -dW "$elf")
        symbols=$(readelf --dyn-syms -W "$elf") sections=$(readelf -SW "$elf")
        grep -q 'Type: *DYN' <<<"$header" || fail "$name is not PIE" || return 1
        grep -q GNU_RELRO <<<"$segments" || fail "$name has no RELRO" || return 1
        grep -qE 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" || fail "$name is not bound now" || return 1
        grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector" || return 1
        grep -qE ' __[a-z]+_chk' <<<"$symbols" || fail "$name is not fortified" || return 1
        left=$(grep -oE ' \.(symtab|debug_[a-z]+|comment) ' <<<"$sections" | tr -d '\n')
        [ -z "$left" ] || fail "$name is not stripped:$left" || return 1
    done
}

# Each tool runs under its installed name, and its usage says that name; a port that will not
# open points to ombrix-ports, which answers to that name too.
installed_names_in_messages() {
    local tool program status
    for tool in "${tools[@]}"; do
        program=$work/tools/usr/bin/ombrix-$tool
        "$program" </dev/null >/dev/null 2>"$work/usage"
        status=$?
        [ "$status" -eq "${usage_status[$tool]}" ] ||
            fail "ombrix-$tool gave status $status, not ${usage_status[$tool]}" || return 1
        grep -qxF "usage: $program [options] <filename>" "$work/usage" ||
            fail "ombrix-$tool: no usage line with its name" || return 1
    done
    program=$work/tools/usr/bin/ombrix-backup
    IRDEVICE=$work/no-such-port AUXDEVICE=$work/no-such-aux "$program" "$work/area.bak" \
        </dev/null >/dev/null 2>"$work/port"
    grep -qxF "$program: to find your port, run ombrix-ports and set IRDEVICE to it" "$work/port" ||
        fail "ombrix-backup does not point to ombrix-ports: $(tail -n 3 "$work/port")" || return 1
    program=$work/tools/usr/bin/ombrix-ports
    "$program" -x </dev/null >/dev/null 2>"$work/usage"
    status=$?
    [ "$status" -eq 1 ] || fail "ombrix-ports gave status $status, not 1" || return 1
    grep -qxF "usage: $program [-a] [--json]" "$work/usage" ||
        fail "ombrix-ports: no usage line with its name"
}

# The pages: the tools' under their installed names, with no plain tool name left where a font
# request sets a command name; every page renders without a warning.
manual_pages() {
    local page name text plain=lightload\|lightsave\|optionload\|optionsave\|backup\|restore\|ports
    for page in "$work"/tools/usr/share/man/man1/*.1.gz "$work"/sim/usr/share/man/man1/*.1.gz; do
        name=$(basename "$page" .1.gz)
        text=$(zcat "$page") || fail "$name: not gzip" || return 1
        grep -qE "^$(sed 's/-/\\\\?-/g' <<<"$name") \\\\- " <<<"$text" ||
            fail "$name: the NAME line does not say $name" || return 1
        # Where a font request sets a name: an argument of its own, the start of a quoted
        # message or command, the ports program a message points to.
        if grep -nE "^\.(B|BR|RB|I|IR|RI) (.* )?(($plain)( [(][0-9][)]| [,.:;)]| ?$)|\"($plain)[: ]|run ports)" \
            <<<"$text" >"$work/plain"; then
            fail "$name: plain tool names left: $(head -n 3 "$work/plain" | tr '\n' ' ')"
            return 1
        fi
        # Prose keeps its words: "the handheld ended the backup", "makes a restore take".
        if grep -nE "(^| )(the|a|to) ombrix\\\\?-($plain)" <<<"$text" >"$work/prose"; then
            fail "$name: a word of the text renamed: $(head -n 3 "$work/prose" | tr '\n' ' ')"
            return 1
        fi
        if command -v man >/dev/null; then
            LC_ALL=C MANWIDTH=80 man -l "$page" 2>"$work/man.err" >/dev/null
            [ ! -s "$work/man.err" ] || fail "$name: man warns: $(head -n 3 "$work/man.err")" || return 1
        fi
    done
}

# cmake --install gives the same names, stripped.
cmake_install() {
    cmake --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1 ||
        fail "cmake --install failed: $(tail -n 3 "$work/install.log")" || return 1
    local tool
    for tool in "${programs[@]}"; do
        [ -x "$work/installed/bin/ombrix-$tool" ] || fail "no bin/ombrix-$tool" || return 1
        [ ! -e "$work/installed/bin/$tool" ] || fail "a plain bin/$tool" || return 1
    done
    hardened_and_stripped "$work"/installed/bin/*
}

lintian_clean() {
    "$lintian" --display-info --tag-display-limit 0 "$tools_deb" "$sim_deb" >"$work/lintian" 2>&1
    grep -v 'running with root privileges' "$work/lintian" | sed 's/^/        /'
    ! grep -qE '^[EW]: ' "$work/lintian" || fail "lintian reports errors or warnings"
}

check builds_both_packages_outside_the_current_folder build_packages || {
    echo "package: $passed passed, $failed failed"
    exit 1
}
check extracts extract
check tools_package_files tools_files
check sim_package_files_and_no_dependency_on_the_tools sim_files
check control_fields_and_maintainer control_fields
check changelog_and_copyright changelog_and_copyright
check programs_hardened_and_stripped hardened_and_stripped "$work"/tools/usr/bin/* \
    "$work"/sim/usr/bin/*
check installed_names_in_messages installed_names_in_messages
check manual_pages manual_pages
check cmake_install_names_and_strips cmake_install

lintian=$(command -v lintian)
if [ -z "$lintian" ]; then
    apt_install lintian >/dev/null && lintian=$(command -v lintian)
fi
if [ -n "$lintian" ]; then
    check lintian_no_error_no_warning lintian_clean
else
    skipped="lintian is not installed and the run is not root's, which could install it"
fi

echo "package: $passed passed, $failed failed"
[ -z "$skipped" ] || echo "package: skipped ($skipped)"
[ "$failed" -eq 0 ]
