#!/usr/bin/env bash
# Every build type with both compilers, warnings treated as errors: the default (no type given),
# Release, Debug, RelWithDebInfo, MinSizeRel, and None with Debian's own flags (dpkg-buildflags),
# each with g++ and with clang++, in build-types/gcc-TYPE/ and build-types/clang-TYPE/, each
# followed by ctest. Prints one line per build and ends with "build-types: N passed, N failed".
#
#   scripts/build-types.sh                  every test of every build (long: the e2e suite 12 times)
#   scripts/build-types.sh -LE e2e          ctest's arguments, here the tests without the e2e label
#   JOBS=N scripts/build-types.sh ...       N compile and test jobs at a time (default: the cores)
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
ensure_build_tools
jobs=${JOBS:-$(nproc)}
types=(default Release Debug RelWithDebInfo MinSizeRel None)
compilers=(g++ clang++)

debian_flags=()
if command -v dpkg-buildflags >/dev/null; then
    debian_flags=(
        "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
        "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
fi

passed=0
failed=0
for compiler in "${compilers[@]}"; do
    if ! command -v "$compiler" >/dev/null; then
        echo "skip    $compiler: not installed"
        continue
    fi
    for type in "${types[@]}"; do
        name=${compiler%++}-$type
        [ "$compiler" != g++ ] || name=gcc-$type
        dir=build-types/$name
        options=(-DOMBRIX_WERROR=ON -DCMAKE_CXX_COMPILER="$compiler")
        case $type in
            default) ;;
            None) options+=(-DCMAKE_BUILD_TYPE=None "${debian_flags[@]}") ;;
            *) options+=(-DCMAKE_BUILD_TYPE="$type") ;;
        esac
        start=$SECONDS
        mkdir -p "$dir"
        if configure "$dir" "${options[@]}" >"$dir.log" 2>&1 &&
            cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1 &&
            ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@" >>"$dir.log" 2>&1; then
            passed=$((passed + 1))
            result="ok     "
        else
            failed=$((failed + 1))
            result="FAILED "
        fi
        summary=$(grep -E 'tests passed|No tests were found' "$dir.log" | tail -n 1)
        printf '%s %-22s %5ss  %s (log: %s.log)\n' "$result" "$name" \
            "$((SECONDS - start))" "${summary:-no ctest run}" "$dir"
    done
done
echo "build-types: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
