#!/usr/bin/env bash
# How a run of jb2 encode or optimize into standard output ends. The output is written to a
# temporary file in $TMPDIR and copied to standard output once complete: a run that a signal
# ends there (SIGINT, SIGTERM, SIGHUP, or SIGPIPE from a reader that went away) leaves no such
# file behind, as a run into a named file leaves none. A copy that fails (a full device) fails
# the run, exit 1, with no summary of a file as done; every way of writing an output gets it.
#
#   bash stream_output_endings.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3
need_tool timeout coreutils

make_page page 1728 2339 4  # about 90 KB as JBIG2: more than a pipe holds
quiet "$JB2" encode -q "$WORK/page.pbm" "$WORK/page.pbm" "$WORK/pages.pdf"
export TMPDIR="$WORK/tmp"
mkdir "$TMPDIR"

left_behind() { find "$TMPDIR" -name 'jb2-standard-output-*' | head -1; }

# A reader that goes after 10 bytes: SIGPIPE ends the run (exit 141).
for command in "encode -q $WORK/page.pbm" "optimize -q $WORK/pages.pdf"; do
    # shellcheck disable=SC2086
    { "$JB2" $command - || echo "$?" >"$WORK/status"; } | head -c 10 >/dev/null
    left=$(left_behind)
    if [ -z "$left" ] && [ "$(cat "$WORK/status" 2>/dev/null)" = 141 ]; then pass; else
        fail "jb2 $command - | head -c 10: exit $(cat "$WORK/status" 2>/dev/null), left $left"
    fi
    rm -f "$WORK/status" "$TMPDIR"/*
done

# A signal while the output is copied into a pipe nobody reads yet: the run ends as the signal
# ends it (128 + its number), and the temporary file goes with it.
for signal in INT TERM HUP; do
    { timeout --preserve-status -s "$signal" 1 "$JB2" optimize -q "$WORK/pages.pdf" - ||
        echo "$?" >"$WORK/status"; } | { sleep 3; cat >/dev/null; }
    status=$(cat "$WORK/status" 2>/dev/null || echo 0)
    expected=$((128 + $(kill -l "$signal")))
    left=$(left_behind)
    if [ -z "$left" ] && [ "$status" = "$expected" ]; then pass; else
        fail "SIG$signal during optimize into -: exit $status (want $expected), left $left"
    fi
    rm -f "$WORK/status" "$TMPDIR"/*
done

# Into a full device: exit 1, the output named, and no summary (nor what -O chose) before or
# after it. full.pdf, a link to /dev/full, takes the PDF of several pages a FIFO would.
ln -s /dev/full "$WORK/full.pdf"
while read -r output command; do
    status=0
    # shellcheck disable=SC2086
    if [ "$output" = - ]; then
        "$JB2" $command - >/dev/full 2>"$WORK/err.log" || status=$?
    else
        "$JB2" $command "$WORK/$output" 2>"$WORK/err.log" || status=$?
    fi
    if [ "$status" -eq 1 ] && grep -q "^jb2: cannot write .*No space left" "$WORK/err.log" &&
        ! grep -q "^jb2 [a-z]*: " "$WORK/err.log"; then pass; else
        fail "jb2 $command into a full $output: exit $status: $(head -c 400 "$WORK/err.log")"
    fi
done <<RUNS
- optimize $WORK/pages.pdf
- encode -O $WORK/page.pbm
full.pdf encode $WORK/page.pbm $WORK/page.pbm
full.pdf encode --symbols $WORK/page.pbm $WORK/page.pbm
RUNS

# Pages coded together (--symbols) into a stream: the bytes a file gets (none came out before).
quiet "$JB2" encode -q --symbols "$WORK/page.pbm" "$WORK/page.pbm" "$WORK/pages.jb2"
if "$JB2" encode -q --symbols "$WORK/page.pbm" "$WORK/page.pbm" /dev/stdout |
    cmp -s - "$WORK/pages.jb2"; then pass; else fail "encode --symbols into /dev/stdout"; fi
[ -z "$(left_behind)" ] && pass || fail "a temporary file is left: $(left_behind)"

finish
