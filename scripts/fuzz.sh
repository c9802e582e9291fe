#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz, clang, in build-fuzz) and runs each over its seed
# corpus, as many at once as there are cores; fails on any finding. The grown corpus, the logs and
# any crash or time-out input stay in build-fuzz/fuzz/, never in the repository.
#
#   scripts/fuzz.sh                    10 seconds per target (FUZZ_SECONDS=N: N seconds)
#   scripts/fuzz.sh --long             10 minutes per target, unless FUZZ_SECONDS says otherwise
#   scripts/fuzz.sh --runs N           N inputs per target, with no time limit
#   scripts/fuzz.sh [...] TARGET...    only these targets (fuzz_reader, fuzz_backup, ...)
#   FUZZ_WORKERS=W scripts/fuzz.sh ... W processes per target sharing its corpus; with --runs,
#                                      each runs N / W inputs
#
# Without clang++ or libFuzzer (installed when missing, as root) the runs are skipped, with a
# message and exit status 0.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

all_targets=(fuzz_reader fuzz_wait_command fuzz_echo fuzz_lightsave fuzz_optionsave fuzz_backup
             fuzz_restore fuzz_lightload fuzz_optionload fuzz_received_file)
seconds=${FUZZ_SECONDS:-10}
workers=${FUZZ_WORKERS:-1}
runs=0
targets=()
while [ $# -gt 0 ]; do
    case $1 in
        --long) seconds=${FUZZ_SECONDS:-600} ;;
        --runs)
            [ $# -ge 2 ] || { echo "fuzz: --runs needs a count" >&2; exit 2; }
            runs=$2
            shift
            ;;
        fuzz_*) targets+=("$1") ;;
        *)
            echo "usage: scripts/fuzz.sh [--long | --runs N] [TARGET...]" >&2
            exit 2
            ;;
    esac
    shift
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

ensure_tools clang++:clang
if ! command -v clang++ >/dev/null; then
    echo "fuzz: skipped (clang++ is not installed)"
    exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
links_libfuzzer() { clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; }
if ! links_libfuzzer && ! { apt_install libclang-rt-dev && links_libfuzzer; }; then
    echo "fuzz: skipped (clang++ cannot link libFuzzer: libclang-rt-dev is missing)"
    exit 0
fi

ensure_build_tools
configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DOMBRIX_FUZZ=ON
cmake --build build-fuzz --target fuzz_targets -j "$(nproc)"
# The committed seeds are the generator's, and each passes every invariant.
ctest --test-dir build-fuzz -R '^fuzz' --output-on-failure -j "$(nproc)"

out=build-fuzz/fuzz
limit=(-max_total_time="$seconds")
[ "$runs" -gt 0 ] && limit=(-runs="$(((runs + workers - 1) / workers))")
# run_worker TARGET N: one fuzzing process; its log and its exit status and seconds in build-fuzz.
run_worker() {
    local target=$1 worker=$2
    local start=$SECONDS status=0
    # The first corpus directory takes the new inputs; -close_fd_mask hides the tools' messages
    # but not the sanitizers' reports.
    "build-fuzz/bin/$target" "${limit[@]}" -max_len=1024 -timeout=10 -detect_leaks=0 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/findings/$target/" \
        "$out/corpus/$target" "tests/fuzz/corpus/$target" >"$out/$target.$worker.log" 2>&1 ||
        status=$?
    echo "$status $((SECONDS - start))" >"$out/$target.$worker.status"
}

jobs_at_once=$(nproc)
for target in "${targets[@]}"; do
    [ -x "build-fuzz/bin/$target" ] || { echo "fuzz: no target $target" >&2; exit 2; }
    rm -rf "$out/findings/$target" "$out/$target".*.status "$out/$target".*.log
    mkdir -p "$out/corpus/$target" "$out/findings/$target"
    for worker in $(seq "$workers"); do
        while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do
            wait -n || true
        done
        run_worker "$target" "$worker" &
    done
done
wait

failed=()
for target in "${targets[@]}"; do
    executed=0 took=0 status=0
    for worker in $(seq "$workers"); do
        read -r worker_status worker_took <"$out/$target.$worker.status"
        units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target.$worker.log" | tail -n 1)
        executed=$((executed + ${units:-0}))
        [ "$worker_took" -gt "$took" ] && took=$worker_took
        if [ "$worker_status" -ne 0 ]; then
            status=$worker_status
            tail -n 40 "$out/$target.$worker.log"
        fi
    done
    findings=$(find "$out/findings/$target" -type f | wc -l)
    printf '%-18s %10s inputs in %5ss, findings: %s\n' "$target" "$executed" "$took" "$findings"
    if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
        failed+=("$target")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: findings in ${failed[*]} (inputs in $out/findings/)" >&2
    exit 1
fi
echo "fuzz: no findings"
