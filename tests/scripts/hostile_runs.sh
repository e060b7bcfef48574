#!/usr/bin/env bash
# jb2 under a hostile system: threads that cannot start (a process limit, little address space
# for their stacks) and signals that the parent set to be ignored. Every run ends with exit 0, or
# exit 1 and a message naming the file, never in an abort; no temporary file is left; a hang-up
# that nohup ignores does not end the run.
#
#   bash hostile_runs.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3

make_page page 1728 2339 5
make_page small 300 200 1
inputs=()
for i in $(seq 1 40); do
    cp "$WORK/small.pbm" "$WORK/p$i.pbm"
    inputs+=("$WORK/p$i.pbm")
done

# One run under limits: "exit 0" or "exit 1" with a jb2 message, never a signal; nothing left.
check_run() {
    local what=$1 out=$2
    shift 2
    local status=0
    "$@" >"$WORK/run.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ] && { [ "$status" -ne 1 ] || ! grep -q '^jb2: ' "$WORK/run.log"; }; then
        fail "$what: exit $status: $(head -c 300 "$WORK/run.log")"
    elif find "$out" -name '.*.tmp-*' | grep -q .; then
        fail "$what: a temporary file is left: $(find "$out" -name '.*.tmp-*' | head -1)"
    else
        pass
    fi
}

# Address space from too little for a thread's stack to enough for all of them. A sanitizer
# build reserves terabytes of shadow memory at start, which no such limit allows: there the
# limits are left to the plain builds.
address_limits=(60000 100000 150000 250000 400000)
if grep -Eq '^JB2_SANITIZE:[A-Z]*=.+' "$1/CMakeCache.txt" 2>/dev/null; then
    address_limits=()
fi
for limit in "${address_limits[@]}"; do
    mkdir -p "$WORK/out-$limit"
    check_run "encode -O2 under ulimit -v $limit" "$WORK/out-$limit" \
        bash -c 'ulimit -v "$1"; shift; exec "$@"' _ "$limit" \
        "$JB2" encode -O2 "$WORK/page.pbm" "$WORK/out-$limit/page.jb2"
    check_run "encode -j 40 -o DIR under ulimit -v $limit" "$WORK/out-$limit" \
        bash -c 'ulimit -v "$1"; shift; exec "$@"' _ "$limit" \
        "$JB2" encode -q -j 40 -o "$WORK/out-$limit" "${inputs[@]}"
done

# A process limit holds for users other than root: run as nobody where that can be arranged.
as_limited_user=()
if [ "$(id -u)" -ne 0 ]; then
    as_limited_user=(bash -c 'ulimit -u 12; exec "$@"' _)
elif command -v setpriv >/dev/null 2>&1; then
    as_limited_user=(setpriv --reuid=65534 --regid=65534 --clear-groups
        bash -c 'ulimit -u 12; exec "$@"' _)
    chmod -R a+rwX "$WORK"
fi
# (Only where jb2 starts so: another user cannot run a tree under a private home, and a user
# with many processes already is at the limit before jb2 starts.)
if [ ${#as_limited_user[@]} -ne 0 ] && ! "${as_limited_user[@]}" "$JB2" --version >/dev/null 2>&1; then
    echo "note: the process-limit run is left out: $JB2 cannot be started that way here" >&2
    as_limited_user=()
fi
if [ ${#as_limited_user[@]} -ne 0 ]; then
    mkdir -p "$WORK/out-nproc" && chmod a+rwx "$WORK/out-nproc"
    check_run "encode -j 40 -o DIR under ulimit -u 12" "$WORK/out-nproc" \
        "${as_limited_user[@]}" "$JB2" encode -j 40 -o "$WORK/out-nproc" "${inputs[@]}"
    if [ "$(find "$WORK/out-nproc" -name '*.jb2' | wc -l)" -eq 40 ]; then pass; else
        fail "encode -j 40 under ulimit -u 12: not every file written"
    fi
fi

# The run's memory budget: a page an encoding search would hold whole beyond it is refused with
# the budget and the option that raises it; within it the page is encoded.
make_page big 2400 2400 7  # 5.76 million pixels: about 1.4 MiB held by a search
status=0
"$JB2" encode -O --memory 1 "$WORK/big.pbm" "$WORK/big.jb2" 2>"$WORK/budget.log" || status=$?
if [ "$status" -eq 1 ] && grep -q "big.pbm: .*memory budget of 1 MiB (--memory MIB" "$WORK/budget.log" &&
    [ ! -e "$WORK/big.jb2" ]; then pass; else
    fail "encode -O --memory 1: exit $status: $(cat "$WORK/budget.log")"
fi
if quiet "$JB2" encode -O --memory 4 "$WORK/big.pbm" "$WORK/big.jb2"; then pass; else
    fail "encode -O --memory 4 refused a page within the budget"
fi

# A reader of jb2's messages that goes away mid-batch (2>&1 | head -1) ends the run with
# SIGPIPE while workers hold temporary files: the run ends so (exit 141), and leaves none.
# Grey pages give a warning each while they are coded, so the second one meets the closed pipe.
python3 - "$WORK/grey.png" <<'PNG'
import struct, sys, zlib
width, height = 1728, 1200
rows = b"".join(b"\0" + bytes((x * 7 + y) % 256 for x in range(width)) for y in range(height))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[1], "wb") as png:
    png.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
              + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PNG
grey_inputs=()
for i in $(seq 1 30); do
    cp "$WORK/grey.png" "$WORK/grey$i.png"
    grey_inputs+=("$WORK/grey$i.png")
done
for round in 1 2 3; do
    rm -rf "$WORK/out-pipe"
    { status=0; "$JB2" encode -j 6 -o "$WORK/out-pipe" "${grey_inputs[@]}" 2>&1 || status=$?
        echo "$status" >"$WORK/pipe-status"; } | head -1 >/dev/null
    status=$(cat "$WORK/pipe-status")
    if find "$WORK/out-pipe" -name '.*.tmp-*' | grep -q .; then
        fail "warnings to a closed pipe (round $round): a temporary file is left"
    elif [ "$status" -ne 141 ] && [ "$status" -ne 0 ]; then
        fail "warnings to a closed pipe (round $round): exit $status"
    else
        pass
    fi
done

# A hang-up while jb2 writes a page to a pipe nobody reads yet: with SIGHUP ignored by the
# parent (as nohup does) the run goes on to the end; with the default action it ends there.
"$JB2" encode "$WORK/page.pbm" "$WORK/page.jb2"
mkfifo "$WORK/pipe"
for mode in ignored default; do
    (sleep 1; cat) <"$WORK/pipe" >"$WORK/decoded.pbm" &
    reader=$!
    if [ "$mode" = ignored ]; then
        (trap '' HUP; exec "$JB2" decode "$WORK/page.jb2" - >"$WORK/pipe") &
    else
        (exec "$JB2" decode "$WORK/page.jb2" - >"$WORK/pipe") &
    fi
    writer=$!
    sleep 0.3
    kill -HUP "$writer"
    status=0
    wait "$writer" || status=$?
    wait "$reader" || true
    if [ "$mode" = ignored ]; then
        if [ "$status" -eq 0 ] && same_pixels "$WORK/decoded.pbm" "$WORK/page.pbm"; then pass; else
            fail "SIGHUP ignored by the parent: exit $status, the page not written whole"
        fi
    elif [ "$status" -eq 129 ]; then pass; else
        fail "SIGHUP with its default action: exit $status, not 129"
    fi
done


# A signal that ends a run before it wrote anything into the -o DIR it created removes DIR and
# its created parents again, as a failed run does; the encode searches long enough (-O2, one
# thread) for the signal to come first.
cp "$WORK/page.pbm" "$WORK/page2.pbm"
for signal in TERM HUP PIPE; do
    rm -rf "$WORK/made"
    "$JB2" encode -q -O2 -j 1 -o "$WORK/made/sub" "$WORK/page.pbm" "$WORK/page2.pbm" &
    writer=$!
    for _ in $(seq 1 100); do [ -d "$WORK/made/sub" ] && break; sleep 0.05; done
    if [ -n "$(ls -A "$WORK/made/sub" 2>/dev/null)" ]; then
        kill "$writer" || true; wait "$writer" || true; pass; continue  # too fast to tell
    fi
    kill -"$signal" "$writer"
    status=0
    wait "$writer" || status=$?
    if [ "$status" -eq $((128 + $(kill -l "$signal"))) ] && [ ! -e "$WORK/made" ]; then pass; else
        fail "SIG$signal before any output into a created -o DIR: exit $status, left $(ls -d "$WORK/made" 2>/dev/null)"
    fi
done

finish
