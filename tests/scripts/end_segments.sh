#!/usr/bin/env bash
# The structures jb2 encode may leave out: a file without its end-of-data marker, its end of
# page or its end of file segment (or both), whatever the region's coding, is read back by
# jb2 decode and jb2 info into the pixels jbig2dec reads from it, which are the page's. A stream
# without the file header (as a PDF embeds it), which jbig2dec reads only when told it is one
# (-e), is refused by both commands with what it is and how to read it.
#
#   bash end_segments.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3
need_tool jbig2dec

make_page page 701 333 7

for options in "" "--no-marker" "--no-end-of-page" "--no-end-of-file" \
    "--no-end-of-page --no-end-of-file" "--no-marker --no-end-of-page --no-end-of-file" \
    "--template 3 --no-end-of-page --no-end-of-file" "--symbols --no-end-of-page --no-end-of-file"; do
    read -r -a extra <<<"$options"
    case="encode ${options:-(every structure)}"
    file="$WORK/page.jb2"
    rm -f "$file" "$WORK/jbig2dec.pbm" "$WORK/jb2.pbm"
    if ! quiet "$JB2" encode -q "${extra[@]}" "$WORK/page.pbm" "$file"; then
        fail "$case: jb2 encode failed"
    elif ! quiet jbig2dec -q -t pbm -o "$WORK/jbig2dec.pbm" "$file" ||
        ! quiet same_pixels "$WORK/jbig2dec.pbm" "$WORK/page.pbm"; then
        fail "$case: jbig2dec does not read the page from the file"
    elif ! quiet "$JB2" decode "$file" "$WORK/jb2.pbm"; then
        fail "$case: jb2 decode refused it"
    elif ! quiet same_pixels "$WORK/jb2.pbm" "$WORK/jbig2dec.pbm"; then
        fail "$case: jb2 decode's pixels differ from jbig2dec's"
    elif ! quiet "$JB2" info "$file"; then
        fail "$case: jb2 info refused it"
    else
        pass
    fi
done

for options in "--no-file-header" "--no-file-header --no-end-of-page --no-end-of-file"; do
    read -r -a extra <<<"$options"
    case="encode $options"
    file="$WORK/stream.jb2"
    rm -f "$WORK/jbig2dec.pbm" "$WORK/jb2.pbm"
    if ! quiet "$JB2" encode -q "${extra[@]}" "$WORK/page.pbm" "$file"; then
        fail "$case: jb2 encode failed"
        continue
    fi
    if ! quiet jbig2dec -q -e -t pbm -o "$WORK/jbig2dec.pbm" "$file" ||
        ! quiet same_pixels "$WORK/jbig2dec.pbm" "$WORK/page.pbm"; then
        fail "$case: jbig2dec -e does not read the page from the stream"
    fi
    for command in decode info; do
        status=0
        if [ "$command" = decode ]; then
            "$JB2" decode "$file" "$WORK/jb2.pbm" >"$WORK/err.log" 2>&1 || status=$?
        else
            "$JB2" info "$file" >"$WORK/err.log" 2>&1 || status=$?
        fi
        if [ "$status" -eq 1 ] && [ ! -e "$WORK/jb2.pbm" ] &&
            grep -q "stream.jb2: a JBIG2 stream without the file header" "$WORK/err.log" &&
            grep -q "jb2.decode(data)" "$WORK/err.log"; then pass; else
            fail "$case: jb2 $command: exit $status: $(head -c 300 "$WORK/err.log")"
        fi
    done
done

finish
