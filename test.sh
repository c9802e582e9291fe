#!/usr/bin/env bash
# Builds the project and runs every test, warnings treated as errors in every build, as stages:
#   build         the default build (build/) with the default compiler, and all its tests
#   asan          Debug under AddressSanitizer and UBSan (build-asan/), all its tests
#   other         Release with the other compiler (build-other/): the unit, sim and page tests and
#                 the end-to-end cases of every tool's command line and every relayed pair
#   fuzz, wine, vm  scripts/fuzz.sh, tests/wine/run.sh, tests/vm/run.sh (where present)
#   package       tests/package.sh: the Debian packages, the install and lintian
#   format        scripts/check-format.sh
# Each stage's output goes to the terminal and to build-logs/STAGE.log; the package manager's to
# build-logs/packages.log. The run ends with a summary: every stage's time and result (passed,
# failed, or skipped with the reason), and "all tests passed" only when every stage ran and passed.
# Exit status 1 when a stage failed; a skip (a tool the machine lacks and that only root could
# install) keeps status 0, and the last line names what did not run.
#
#   ./test.sh                 every stage
#   ./test.sh STAGE...        only these (the others count as skipped)
set -uo pipefail
cd "$(dirname "$0")"
source scripts/common.sh
selected=("$@")

logs=$PWD/build-logs
mkdir -p "$logs"
export OMBRIX_APT_LOG=$logs/packages.log
: >"$OMBRIX_APT_LOG"
rm -f "$logs"/ctest-*.log
export OMBRIX_WERROR=ON
jobs=$(nproc)

ensure_build_tools
# What the tests need beyond the build; what is still missing skips the stages that need it.
ensure_tools /usr/include/gtest/gtest.h:libgtest-dev clang++:clang clang-format:clang-format \
    groff:groff-base man:man-db dpkg-shlibdeps:dpkg-dev
have_gtest=1
[ -f /usr/include/gtest/gtest.h ] || have_gtest=0

stage_names=()
stage_times=()
stage_results=()

# stage NAME FUNCTION ARGS...: runs the function, its output also in build-logs/NAME.log. It has
# failed when it ends non-zero, and it was skipped when a line of its own says "WORD: skipped
# (REASON)" (the last such line gives the reason).
stage() {
    local name=$1 log=$logs/$1.log start=$SECONDS status
    shift
    if [ ${#selected[@]} -gt 0 ] && [[ " ${selected[*]} " != *" $name "* ]]; then
        stage_names+=("$name")
        stage_times+=("0s")
        stage_results+=("skipped (not selected)")
        return
    fi
    step "$name"
    ("$@") 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    local result=passed skip
    skip=$(sed -n 's/^[A-Za-z0-9_.-]*: skipped (\(.*\))$/\1/p' "$log" | tail -n 1)
    if [ "$status" -ne 0 ]; then
        result="failed (status $status, log in build-logs/$name.log)"
    elif [ -n "$skip" ]; then
        result="skipped ($skip)"
    fi
    stage_names+=("$name")
    stage_times+=("$((SECONDS - start))s")
    stage_results+=("$result")
}

# run_ctest DIR [ctest arguments...]: ctest, its whole output added to build-logs/ctest-DIR.log, on
# the terminal all but the lines of tests that passed. A test that did not run (its program said
# it could not) counts as a skip, not a failure; such tests are named on a skip line.
run_ctest() {
    local dir=$1 out
    shift
    out=$(mktemp)
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" >"$out" 2>&1
    local status=$?
    cat "$out" >>"$logs/ctest-$dir.log"
    grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$out"
    echo "(every test's line in build-logs/ctest-$dir.log)"
    local not_run
    not_run=$(sed -n '/tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' "$out" | tr '\n' ' ')
    rm -f "$out"
    [ -z "$not_run" ] || echo "ctest: skipped (did not run: ${not_run% })"
    return "$status"
}

no_gtest() { echo "ctest: skipped (GoogleTest is missing: libgtest-dev, which only root can install)"; }

# build_and_test DIR [cmake options...]
build_and_test() {
    local dir=$1
    shift
    local testing=(-DBUILD_TESTING=ON)
    [ "$have_gtest" -eq 1 ] || testing=(-DBUILD_TESTING=OFF)
    configure "$dir" "$@" "${testing[@]}" && cmake --build "$dir" -j "$jobs" || return 1
    [ "$have_gtest" -eq 1 ] || { no_gtest; return 0; }
    if [ "$dir" = build-asan ]; then
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest "$dir"
    else
        run_ctest "$dir"
    fi
}

# The compiler that the default build did not use, in Release. Its tests are those that take no
# time, and the end-to-end cases that run every tool once (the whole suite again would double
# the run's time on a small machine).
other_compiler() {
    local id other
    id=$(sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p' build/CMakeFiles/*/CMakeCXXCompiler.cmake |
        head -n 1)
    case $id in
        GNU) other=clang++ ;;
        Clang) other=g++ ;;
        *) echo "other: skipped (the default build's compiler \"$id\" has no known other)"; return 0 ;;
    esac
    if ! command -v "$other" >/dev/null; then
        echo "other: skipped ($other is not installed)"
        return 0
    fi
    echo "$id built build/; $other builds build-other/ in Release"
    local testing=(-DBUILD_TESTING=ON)
    [ "$have_gtest" -eq 1 ] || testing=(-DBUILD_TESTING=OFF)
    configure build-other -DCMAKE_CXX_COMPILER="$other" -DCMAKE_BUILD_TYPE=Release "${testing[@]}" &&
        cmake --build build-other -j "$jobs" || return 1
    [ "$have_gtest" -eq 1 ] || { no_gtest; return 0; }
    run_ctest build-other -LE e2e && run_ctest build-other -L e2e -R '^e2e\.tools/'
}

format_check() {
    if ! command -v clang-format >/dev/null; then
        echo "format: skipped (clang-format is not installed)"
        return 0
    fi
    scripts/check-format.sh
}

stage build build_and_test build
stage asan build_and_test build-asan -DOMBRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
stage other other_compiler
stage fuzz scripts/fuzz.sh
for script in tests/wine/run.sh tests/vm/run.sh; do
    [ ! -x "$script" ] || stage "$(basename "$(dirname "$script")")" "$script"
done
stage package tests/package.sh build
stage format format_check

step "summary"
passed=0 failed=0 skipped=0
not_run=()
failures=()
for i in "${!stage_names[@]}"; do
    printf '%-8s %6s  %s\n' "${stage_names[$i]}" "${stage_times[$i]}" "${stage_results[$i]}"
    case ${stage_results[$i]} in
        passed) passed=$((passed + 1)) ;;
        skipped*)
            skipped=$((skipped + 1))
            not_run+=("${stage_names[$i]} ${stage_results[$i]#skipped }")
            ;;
        *)
            failed=$((failed + 1))
            failures+=("${stage_names[$i]}")
            ;;
    esac
done
echo "package manager output: build-logs/packages.log ($(wc -l <"$OMBRIX_APT_LOG") lines)"
echo "stages: $passed passed, $failed failed, $skipped skipped"
if [ "$failed" -gt 0 ]; then
    echo "FAILED: ${failures[*]}"
    exit 1
fi
if [ "$skipped" -gt 0 ]; then
    line=$(printf '%s; ' "${not_run[@]}")
    echo "not all tests ran: ${line%; }"
    exit 0
fi
echo "all tests passed"
