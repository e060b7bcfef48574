#!/usr/bin/env bash
# jb2 decode IN - > FILE reserves the page's blocks at once; a decode that fails half way leaves
# no reserved block behind past the file's end (disk space held by a tail nobody sees): the file
# holds no more blocks than its size needs, plus what it held before the run. The bytes written
# stay; appending (>>) keeps what the file held; another's reservation past the end is left
# alone.
#
#   bash decode_stdout_space.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3

make_page page 2480 3508 3
quiet "$JB2" encode "$WORK/page.pbm" "$WORK/page.jb2"
size=$(stat -c %s "$WORK/page.jb2")
head -c $((size / 3)) "$WORK/page.jb2" >"$WORK/cut.jb2"

# Bytes allocated to a file, and its size rounded up to its blocks.
allocated() { echo $(($(stat -c '%b * %B' "$1"))); }
needed() {
    local size block
    size=$(stat -c %s "$1")
    block=$(stat -c %o "$1")
    echo $(((size + block - 1) / block * block))
}

# A failed decode to standard output: exit 1 with a message, some rows written.
decode_cut() {  # the redirection's target, then ">" or ">>"
    local status=0
    if [ "$2" = ">>" ]; then
        "$JB2" decode "$WORK/cut.jb2" - >>"$1" 2>"$WORK/err.log" || status=$?
    else
        "$JB2" decode "$WORK/cut.jb2" - >"$1" 2>"$WORK/err.log" || status=$?
    fi
    if [ "$status" -eq 1 ] && grep -q "cut.jb2" "$WORK/err.log"; then pass; else
        fail "$2: exit $status: $(head -c 300 "$WORK/err.log")"
    fi
}

out="$WORK/new.pbm"
decode_cut "$out" ">"
if [ "$(stat -c %s "$out")" -gt 1000 ] && [ "$(allocated "$out")" -le "$(needed "$out")" ]; then
    pass
else
    fail "> FILE: $(stat -c %s "$out") bytes written, $(allocated "$out") allocated"
fi

# Appended to a file of 6,000 bytes: those bytes kept, no block past the end.
out="$WORK/appended.pbm"
head -c 6000 /dev/urandom >"$WORK/before"
cp "$WORK/before" "$out"
decode_cut "$out" ">>"
if cmp -s -n 6000 "$WORK/before" "$out" && [ "$(stat -c %s "$out")" -gt 7000 ] &&
    [ "$(allocated "$out")" -le "$(needed "$out")" ]; then
    pass
else
    fail ">> FILE: the file's first bytes changed, or $(allocated "$out") bytes allocated for $(stat -c %s "$out")"
fi

# A file that holds blocks past its end already (fallocate --keep-size): they stay its own.
if command -v fallocate >/dev/null 2>&1; then
    out="$WORK/reserved.pbm"
    printf 'x' >"$out"
    if fallocate --keep-size --offset 1 --length 8MiB "$out" 2>/dev/null; then
        held=$(allocated "$out")
        decode_cut "$out" ">>"
        if [ "$(allocated "$out")" -ge "$held" ] && [ "$(head -c 1 "$out")" = x ]; then pass; else
            fail "another's reservation: $held bytes allocated before, $(allocated "$out") after"
        fi
    fi
fi

finish
