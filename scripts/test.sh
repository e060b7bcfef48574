#!/usr/bin/env bash
# Builds and runs every test: the native build with g++ (warnings as errors), the same with
# clang, the 32-bit build of the filter and the kernel, then the reliability jobs (sanitizers,
# valgrind, fuzzers). Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
jb2_install_missing test

jobs=$(nproc)
run_preset() {
    local preset=$1
    echo "=== ${preset}: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== ${preset}: test"
    ctest --preset "$preset" -j "$jobs"
}

run_preset ci
# The benchmarks must keep running; a short pass of each shows they do (speed is not judged here).
for bench in build/ci/bench/*_bench; do
    [ -x "$bench" ] || continue
    echo "=== benchmark smoke run: $(basename "$bench")"
    "$bench" --benchmark_min_time=0.01 >/dev/null
done
if [ -x build/ci/bench/filter_ab ]; then
    echo "=== benchmark smoke run: filter_ab"
    build/ci/bench/filter_ab build/ci/filters/jb2/libjb2filter.so \
        build/ci/filters/jb2/libjb2filter.so 1 tests/data/conformance/page-042_1.jb2 >/dev/null
fi
run_preset clang
run_preset i386
if [ -f scripts/reliability.sh ]; then
    bash scripts/reliability.sh
fi
