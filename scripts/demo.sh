#!/usr/bin/env bash
# The main job: builds the filter, the kernel and the jb2 command, then runs `jb2 demo` on the
# shipped sample page. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
jb2_install_missing

cmake --preset default -DJB2_BUILD_TESTS=OFF -DJB2_BUILD_BENCH=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" --target jb2 jb2filter
./build/default/cli/jb2 demo "$@"
