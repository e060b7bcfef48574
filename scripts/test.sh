#!/usr/bin/env bash
# Builds and runs every test: the native build with g++ (warnings as errors), the same with
# clang, and the 32-bit build of the filter and the kernel. Installs what it needs first.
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
run_preset clang
run_preset i386
