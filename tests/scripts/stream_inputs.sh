#!/usr/bin/env bash
# An input named as a file that is a pipe (<(cat x.jb2)) or a FIFO is read once, as standard
# input is: jb2 decode gives the pixels the file itself gives, for a file of the filter's shape
# and for one the page decoder reads; jb2 info describes it as it does the file; jb2 encode
# writes the same bytes. Where such an input cannot be taken (-o DIR, which reads each input as
# a file; a PDF to decode, whose images go into a directory) the refusal names it. A stream
# whose first bytes start no file the command reads (/dev/zero, which never ends) is refused at
# once, exit 1, rather than copied.
#
#   bash stream_inputs.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3

make_page page 700 500 4
quiet "$JB2" encode -q "$WORK/page.pbm" "$WORK/page.jb2"
quiet "$JB2" encode -q "$WORK/page.pbm" "$WORK/page.pdf"
cp "$SOURCE_DIR/tests/data/jbig2-suites/ubc/amb_1.jb2" "$WORK/halftone.jb2"

# Feeds the file into a new FIFO from a writer in the background; prints the FIFO's name.
writer=""
fifo_of() {
    local fifo="$WORK/fifo-$(basename "$1")"
    rm -f "$fifo"
    mkfifo "$fifo"
    (exec >/dev/null 2>&1; cat "$1" >"$fifo") &
    writer=$!
    echo "$fifo"
}
# Ends the writer (still waiting when jb2 never opened the FIFO). jb2 runs under a timeout
# where it reads a FIFO: one that opens it twice would wait for a second writer forever.
end_writer() {
    kill "$writer" 2>/dev/null || true
    wait "$writer" 2>/dev/null || true
}

for name in page halftone; do
    file="$WORK/$name.jb2"
    quiet "$JB2" decode -q "$file" "$WORK/$name-file.pbm"
    info=$("$JB2" info "$file" | sed "s|^$file: ||")

    if quiet "$JB2" decode -q <(cat "$file") "$WORK/$name-pipe.pbm" &&
        same_pixels "$WORK/$name-file.pbm" "$WORK/$name-pipe.pbm"; then pass; else
        fail "$name: decode of a pipe"
    fi
    fifo=$(fifo_of "$file")
    status=0
    timeout 120 "$JB2" decode -q "$fifo" "$WORK/$name-fifo.pbm" 2>"$WORK/err.log" || status=$?
    end_writer
    if [ "$status" -eq 0 ] && same_pixels "$WORK/$name-file.pbm" "$WORK/$name-fifo.pbm"; then
        pass
    else
        fail "$name: decode of a FIFO: exit $status: $(head -c 300 "$WORK/err.log")"
    fi

    # Two pipes in one run, each described as the file is, under its own name.
    lines=$("$JB2" info <(cat "$file") <(cat "$file") || true)
    if [ "$(echo "$lines" | sed -E 's|^/dev/fd/[0-9]+: ||' | sort -u)" = "$info" ] &&
        [ "$(echo "$lines" | grep -c '^/dev/fd/')" -eq 2 ]; then pass; else
        fail "$name: info of two pipes: $lines"
    fi
    fifo=$(fifo_of "$file")
    line=$(timeout 120 "$JB2" info "$fifo" || true)
    end_writer
    if [ "$line" = "$fifo: $info" ]; then pass; else fail "$name: info of a FIFO: $line"; fi
done

# An image from a pipe is encoded as the file is.
quiet "$JB2" encode -q <(cat "$WORK/page.pbm") "$WORK/page-pipe.jb2" &&
    cmp -s "$WORK/page.jb2" "$WORK/page-pipe.jb2" && pass || fail "encode of a pipe"

# The refusals: exit status 2 and the input named, as the user gave it.
refused() {  # what, the words expected, then the jb2 command's arguments
    local what=$1 words=$2 status=0
    shift 2
    "$JB2" "$@" >/dev/null 2>"$WORK/err.log" || status=$?
    if [ "$status" -eq 2 ] && grep -q "jb2: /dev/fd/[0-9]* $words" "$WORK/err.log"; then pass
    else
        fail "$what: exit $status: $(head -c 300 "$WORK/err.log")"
    fi
}
refused "decode -o DIR" "is not a regular file" decode -q -o "$WORK/out" <(cat "$WORK/page.jb2")
refused "encode -o DIR" "is not a regular file" encode -q -o "$WORK/out" <(cat "$WORK/page.pbm")
refused "optimize -o DIR" "is not a regular file" optimize -q -o "$WORK/out" \
    <(cat "$WORK/page.pdf")
refused "decode of a PDF" "is a PDF.*save it as a file" decode -q <(cat "$WORK/page.pdf") \
    "$WORK/pdf.pbm"
[ ! -e "$WORK/out" ] && [ ! -e "$WORK/pdf.pbm" ] && pass || fail "a refusal wrote output"

# /dev/zero for each command that reads a stream; each line: the words expected | the command.
while IFS='|' read -r words command; do
    status=0
    # shellcheck disable=SC2086
    timeout 20 "$JB2" $command >"$WORK/out.log" 2>&1 || status=$?
    if [ "$status" -eq 1 ] && grep -q "$words.*, so it is read no further" "$WORK/out.log"; then
        pass
    else
        fail "jb2 $command: exit $status: $(head -c 300 "$WORK/out.log")"
    fi
done <<RUNS
^/dev/zero: not a JBIG2 or PDF file: its first bytes are no file header jb2 reads|info /dev/zero
^jb2: /dev/zero: not a JBIG2 or PDF file|decode /dev/zero $WORK/zero.pbm
^jb2: /dev/zero: not a PBM, PNG or TIFF file|encode /dev/zero $WORK/zero.jb2
^jb2: /dev/zero: not a PDF file|optimize /dev/zero $WORK/zero.pdf
^jb2: /dev/zero: not a PDF file|optimize --dry-run /dev/zero
RUNS
# An image where a JBIG2 file or a PDF goes, on standard input: the kind it is.
status=0
"$JB2" info - <"$WORK/page.pbm" >"$WORK/out.log" || status=$?
if [ "$status" -eq 1 ] && grep -q "^standard input: not a JBIG2 or PDF file: its first bytes are \
those of a PBM file" "$WORK/out.log"; then pass; else fail "info - <page.pbm: exit $status"; fi
ls "$WORK"/zero.* >/dev/null 2>&1 && fail "a refused /dev/zero left an output" || pass

finish
