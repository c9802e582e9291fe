#!/usr/bin/env bash
# Builds the project and runs every test: once as users build it, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, plus the formatting check and the short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

ensure_build_tools
jobs=$(nproc)

step "build (release) and test"
configure build
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

step "build with AddressSanitizer + UndefinedBehaviorSanitizer and test"
configure build-asan -DOMBRIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

step "formatting"
scripts/check-format.sh

for extra in scripts/fuzz.sh tests/wine/run.sh tests/vm/run.sh; do
    if [ -x "$extra" ]; then
        step "$extra"
        "$extra"
    fi
done
step "all tests passed"
