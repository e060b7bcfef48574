#!/usr/bin/env bash
# The reliability jobs, run by scripts/test.sh after the normal builds (or alone):
#   asan      the whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      the concurrency test under ThreadSanitizer
#   valgrind  memcheck over the round-trip tests and the quick sweeps of the "ci" build
#   fuzz      each libFuzzer target for a bounded time from the seed corpus
# Each step prints its time; a summary closes the run. Any failure fails the script, after the
# remaining steps have run.
#
# Settings (environment): JB2_RELIABILITY_STEPS (default "asan tsan valgrind fuzz"),
# JB2_FUZZ_SECONDS (default 60 per target), JB2_JOBS (default: the number of processors),
# JB2_VALGRIND_BUILD (an existing build directory for the valgrind step instead of build/ci).
set -uo pipefail
cd "$(dirname "$0")/.."

steps=${JB2_RELIABILITY_STEPS:-"asan tsan valgrind fuzz"}
fuzz_seconds=${JB2_FUZZ_SECONDS:-60}
jobs=${JB2_JOBS:-$(nproc)}
summary=()
failed=0

run_step() {
    local name=$1
    shift
    echo "=== reliability: ${name}"
    local start=$SECONDS
    local result=passed
    if ! "$@"; then
        result=FAILED
        failed=1
    fi
    local took=$((SECONDS - start))
    summary+=("$(printf '%-9s %-7s %4d s' "$name" "$result" "$took")")
    echo "=== reliability: ${name} ${result} in ${took} s"
}

step_asan() {
    cmake --preset asan >/dev/null &&
        cmake --build --preset asan -j "$jobs" &&
        ASAN_OPTIONS=detect_leaks=1 \
            UBSAN_OPTIONS=print_stacktrace=1 \
            ctest --preset asan -j "$jobs"
}

step_tsan() {
    cmake --preset tsan >/dev/null &&
        cmake --build --preset tsan -j "$jobs" --target concurrency_test jb2filter &&
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
            ctest --preset tsan --no-tests=error -R '^Concurrency\.'
}

# memcheck over the round trips, and over the sweeps that run quickly under it (the page-sized
# prefixes, the jb2 runs and the half-gigabyte allocations are left to the sanitizer job).
step_valgrind() {
    local runs=("roundtrip_test:*" "corruption_test:-*Conformance*:*Jb2*"
                "hostile_sizes_test:-*Widest*:*Huge*")
    local targets=()
    for run in "${runs[@]}"; do targets+=("${run%%:*}"); done
    # Brought up to date first (nothing to do right after the ci build of scripts/test.sh).
    local dir=${JB2_VALGRIND_BUILD:-build/ci}
    if [ -z "${JB2_VALGRIND_BUILD:-}" ]; then
        cmake --preset ci >/dev/null || return 1
    fi
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}" || return 1
    local status=0
    for run in "${runs[@]}"; do
        echo "valgrind: ${run%%:*} --gtest_filter=${run#*:}"
        valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
            --errors-for-leak-kinds=definite,indirect --track-origins=yes --quiet \
            "$dir/tests/${run%%:*}" --gtest_filter="${run#*:}" || status=1
    done
    return $status
}

# Runs one fuzzer from a copy of its seeds (tests/data/fuzz-seeds/SEEDS); a finding is kept in
# build/fuzz/findings.
run_fuzzer() {
    local target=$1 seeds=$2 work=$3
    mkdir -p "$work/$target" build/fuzz/findings
    cp tests/data/fuzz-seeds/"$seeds"/* "$work/$target/"
    local dict=()
    [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
    build/fuzz/fuzz/"$target" "${dict[@]}" -max_total_time="$fuzz_seconds" -timeout=25 \
        -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build/fuzz/findings/${target}-" "$work/$target" \
        >"$work/$target.log" 2>&1
    local status=$?
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/$target.log" |
        sed "s/^/$target: /"
    echo "$target: corpus $(ls "$work/$target" | wc -l) inputs"
    if [ $status -ne 0 ]; then
        echo "$target: FINDING (exit $status); last lines of its log:"
        tail -n 40 "$work/$target.log"
        ls -l build/fuzz/findings/
    fi
    return $status
}

# Each fuzz target and its seed folder.
fuzzers=(load_fuzzer:load roundtrip_fuzzer:roundtrip page_decoder_fuzzer:page pdf_images_fuzzer:pdf)

step_fuzz() {
    cmake --preset fuzz -DJB2_BUILD_TESTS=OFF >/dev/null &&
        cmake --build --preset fuzz -j "$jobs" --target "${fuzzers[@]%%:*}" || return 1
    local work fuzzer status=0
    work=$(mktemp -d)
    # The targets run side by side.
    local pids=()
    for fuzzer in "${fuzzers[@]}"; do
        run_fuzzer "${fuzzer%%:*}" "${fuzzer#*:}" "$work" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || status=1
    done
    rm -rf "$work"
    return $status
}

for step in $steps; do
    run_step "$step" "step_$step"
done

echo "=== reliability summary"
printf '%s\n' "${summary[@]}"
exit $failed
