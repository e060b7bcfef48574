#!/usr/bin/env bash
# jb2 decode into an output that is no regular file (a FIFO, a process substitution >(cat),
# /dev/stdout) writes it in place as it writes - (standard output): the pixels the file itself
# gets, in the kind the name says (PBM when it says none), and the FIFO stays a FIFO. A decode
# that fails there exits 1 with the input named; a TIFF, which is written out of order, is
# refused for a pipe; a directory is still refused as the output. jb2 encode and optimize write
# such an output as they write -: the bytes a file gets, once complete.
#
#   bash stream_outputs.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3

make_page page 700 500 4
quiet "$JB2" encode -q "$WORK/page.pbm" "$WORK/page.jb2"
head -c 300 "$WORK/page.jb2" >"$WORK/cut.jb2"
for kind in pbm png; do quiet "$JB2" decode -q "$WORK/page.jb2" "$WORK/file.$kind"; done

# Runs jb2 with the arguments and then a new FIFO named $1, read by cat into $WORK/read; the
# exit status in $status (99: the FIFO was replaced by a file, 98: jb2 never opened it). The
# reader, still waiting after that, is ended.
status=0
into_fifo() {
    local fifo="$WORK/$1"
    shift
    rm -f "$fifo" "$WORK/read"
    mkfifo "$fifo"
    cat "$fifo" >"$WORK/read" &
    local reader=$!
    status=0
    timeout 120 "$JB2" "$@" "$fifo" 2>"$WORK/err.log" || status=$?
    [ -p "$fifo" ] || status=99
    for _ in $(seq 100); do kill -0 "$reader" 2>/dev/null || break; sleep 0.1; done
    if kill "$reader" 2>/dev/null; then status=$((status == 0 ? 98 : status)); fi
    wait "$reader" 2>/dev/null || true
}
decode_into_fifo() { into_fifo "$2" decode -q "$1"; }

for kind in pbm png; do
    decode_into_fifo "$WORK/page.jb2" "fifo.$kind"
    if [ "$status" -eq 0 ] && cmp -s "$WORK/read" "$WORK/file.$kind"; then pass; else
        fail "decode into a FIFO .$kind: exit $status: $(head -c 300 "$WORK/err.log")"
    fi
done
decode_into_fifo "$WORK/page.jb2" "fifo"
if [ "$status" -eq 0 ] && cmp -s "$WORK/read" "$WORK/file.pbm"; then pass; else
    fail "decode into a FIFO without an extension: exit $status"
fi

# A failed decode into a FIFO: exit 1, the input named; the rows written stay written.
decode_into_fifo "$WORK/cut.jb2" "failed.pbm"
if [ "$status" -eq 1 ] && grep -q "cut.jb2" "$WORK/err.log"; then pass; else
    fail "failed decode into a FIFO: exit $status: $(head -c 300 "$WORK/err.log")"
fi
decode_into_fifo "$WORK/page.jb2" "fifo.tif"
if [ "$status" -eq 1 ] && grep -q "fifo.tif: a TIFF file is written out of order" "$WORK/err.log"
then pass; else
    fail "TIFF into a FIFO: exit $status: $(head -c 300 "$WORK/err.log")"
fi

# A process substitution and /dev/stdout, as a pipe and as a file.
quiet "$JB2" decode -q "$WORK/page.jb2" >(cat >"$WORK/substituted.pbm") || true
for _ in $(seq 50); do cmp -s "$WORK/substituted.pbm" "$WORK/file.pbm" && break; sleep 0.1; done
cmp -s "$WORK/substituted.pbm" "$WORK/file.pbm" && pass || fail "decode into >(cat)"
if "$JB2" decode -q "$WORK/page.jb2" /dev/stdout | cat >"$WORK/piped.pbm" &&
    cmp -s "$WORK/piped.pbm" "$WORK/file.pbm"; then pass; else fail "decode into /dev/stdout, a pipe"; fi
if "$JB2" decode -q "$WORK/page.jb2" /dev/stdout >"$WORK/redirected.pbm" &&
    cmp -s "$WORK/redirected.pbm" "$WORK/file.pbm"; then pass; else
    fail "decode into /dev/stdout, a file"
fi

# encode and optimize: a .jb2 file, a PDF of two pages and an optimized PDF, as into a file.
quiet "$JB2" encode -q "$WORK/page.pbm" "$WORK/page.pbm" "$WORK/pages.pdf"
quiet "$JB2" optimize -q "$WORK/pages.pdf" "$WORK/optimized.pdf"
into_fifo "fifo.jb2" encode -q "$WORK/page.pbm"
if [ "$status" -eq 0 ] && cmp -s "$WORK/read" "$WORK/page.jb2"; then pass; else
    fail "encode into a FIFO: exit $status: $(head -c 300 "$WORK/err.log")"
fi
into_fifo "fifo.pdf" encode -q "$WORK/page.pbm" "$WORK/page.pbm"
if [ "$status" -eq 0 ] && cmp -s "$WORK/read" "$WORK/pages.pdf"; then pass; else
    fail "encode of two pages into a FIFO .pdf: exit $status: $(head -c 300 "$WORK/err.log")"
fi
into_fifo "fifo-optimized.pdf" optimize -q "$WORK/pages.pdf"
if [ "$status" -eq 0 ] && cmp -s "$WORK/read" "$WORK/optimized.pdf"; then pass; else
    fail "optimize into a FIFO: exit $status: $(head -c 300 "$WORK/err.log")"
fi
if "$JB2" encode -q "$WORK/page.pbm" /dev/stdout | cmp -s - "$WORK/page.jb2"; then pass; else
    fail "encode into /dev/stdout"
fi

status=0
"$JB2" decode -q "$WORK/page.jb2" "$WORK" 2>"$WORK/err.log" || status=$?
if [ "$status" -eq 2 ] && grep -q "the output must end in .pbm" "$WORK/err.log"; then pass; else
    fail "a directory as the output: exit $status: $(head -c 300 "$WORK/err.log")"
fi

finish
