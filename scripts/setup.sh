#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian machine, when it is missing.
# Sourced by scripts/test.sh and scripts/demo.sh. Pass "test" for the test tools as well.
set -euo pipefail

jb2_missing_packages() {
    local wanted=(cmake ninja-build g++ gcc pkg-config libpng-dev zlib1g-dev file libtiff-dev
                  libqpdf-dev libcli11-dev)
    if [ "${1:-}" = "test" ]; then
        wanted+=(clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
                 g++-multilib jbig2dec qpdf poppler-utils jbigkit-bin jbigkit-testdata valgrind
                 python3 binutils time libtiff-tools img2pdf netpbm pybind11-dev python3-dev
                 python3-numpy python3-pil python3-distributed python3-pytest ghostscript
                 groff-base)
    fi
    local missing=()
    for package in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    # Node.js may come with its own npm rather than Debian's packages: look for the commands.
    if [ "${1:-}" = "test" ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
        missing+=(nodejs npm)
    fi
    echo "${missing[@]}"
}

jb2_install_missing() {
    local missing
    missing=$(jb2_missing_packages "${1:-}")
    [ -z "$missing" ] && return 0
    echo "Installing: $missing"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}
