# shellcheck shell=bash
# Shared by the interop scripts in tests/scripts: argument handling, the skip-or-fail rule for
# missing tools, a scratch folder and the result tally. Sourced, not run.
#
# A missing tool skips the test (exit 77) on a developer machine. In CI (CI=true) the test command
# installs every tool first, so a missing one is an error there.

BUILD_DIR=${1:?usage: $0 BUILD_DIR SOURCE_DIR}
SOURCE_DIR=${2:?usage: $0 BUILD_DIR SOURCE_DIR}
INTEROP_DIR="$SOURCE_DIR/tests/interop"
JB2="$BUILD_DIR/cli/jb2"

skip_or_fail() {
    if [ "${CI:-}" = "true" ]; then
        echo "FAIL: $1 (CI installs every interop tool first: scripts/setup.sh test)" >&2
        exit 1
    fi
    echo "SKIP: $1" >&2
    exit 77
}

need_tool() {
    command -v "$1" >/dev/null 2>&1 || skip_or_fail "$1 is not installed (Debian package ${2:-$1})"
}

need_jb2() {
    # The jb2 command is not built without the host side (e.g. the 32-bit build): nothing to test.
    if [ ! -x "$JB2" ]; then
        echo "SKIP: no jb2 command at $JB2" >&2
        exit 77
    fi
}

# pdf.js, installed by install_pdfjs.sh when it is not there yet.
need_pdfjs() {
    need_tool node nodejs
    need_tool npm
    bash "$INTEROP_DIR/install_pdfjs.sh" ||
        skip_or_fail "pdfjs-dist cannot be installed (npm ci in tests/interop failed)"
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/jb2-interop.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

passed=0
failed=0
failures=()

pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    failures+=("$1")
    echo "FAIL: $1" >&2
}

# Runs a command quietly; on failure shows what it printed.
quiet() {
    local log="$WORK/last.log" status=0
    "$@" >"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || sed 's/^/    /' "$log" >&2
    return "$status"
}

# Test pages written by tests/interop/pbm.py: name WIDTH HEIGHT SEED each.
make_page() {
    python3 "$INTEROP_DIR/pbm.py" make "$WORK/$1.pbm" "$2" "$3" "$4"
}

same_pixels() {
    python3 "$INTEROP_DIR/pbm.py" same "$1" "$2"
}

finish() {
    echo "$passed passed, $failed failed"
    if [ "$failed" -ne 0 ]; then
        printf '  %s\n' "${failures[@]}" >&2
        exit 1
    fi
    exit 0
}
