#!/usr/bin/env bash
# The progress bars of the long symbol-coding runs, on a terminal (script(1) gives the command
# one): jb2 encode --symbols of several pages into one file draws the coder's page passes, and
# jb2 optimize --symbols the images coded alone, then the shared dictionary's image passes;
# each bar ends full, and with -q nothing is drawn.
#
#   bash progress_bars.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3
need_tool script bsdutils

# Pages of one alphabet's glyphs, so that they share symbols.
python3 - "$WORK" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(5)
glyphs = [[[rng.random() < 0.5 for _ in range(10)] for _ in range(14)] for _ in range(20)]
for p in range(4):
    w, h = 400, 300
    rows = [[0] * w for _ in range(h)]
    for y in range(6, h - 20, 20):
        for x in range(6, w - 14, 14):
            g = glyphs[rng.randrange(len(glyphs))]
            for gy, line in enumerate(g):
                for gx, on in enumerate(line):
                    rows[y + gy][x + gx] = int(on)
    data = bytearray(b"P4\n%d %d\n" % (w, h))
    for row in rows:
        for k in range(0, w, 8):
            byte = 0
            for bit in range(8):
                byte = byte << 1 | (row[k + bit] if k + bit < w else 0)
            data.append(byte)
    open(f"{work}/page{p + 1}.pbm", "wb").write(bytes(data))
PY
pages=("$WORK"/page1.pbm "$WORK"/page2.pbm "$WORK"/page3.pbm "$WORK"/page4.pbm)

# What the command draws on a terminal's standard error, the bars' redraws on lines of their own.
on_terminal() {
    local command
    printf -v command '%q ' "$@"
    script -qec "$command 2>&1" /dev/null | tr '\r' '\n' | sed 's/\x1b\[K//g'
}

expect_bars() {  # name, then the last state each bar must reach, in order, then -- COMMAND
    local name=$1 drawn
    shift
    local wanted=()
    while [ "$1" != "--" ]; do wanted+=("$1"); shift; done
    shift
    drawn=$(on_terminal "$@")
    local rest=$drawn
    for state in "${wanted[@]}"; do
        if [[ "$rest" != *"$state"* ]]; then
            fail "$name: no '$state' drawn: $(printf '%s' "$drawn" | tail -n 3)"
            return
        fi
        rest=${rest#*"$state"}
    done
    pass
}

expect_bars "encode --symbols to PDF" "8/8 page passes" -- \
    "$JB2" encode --symbols -j 2 "${pages[@]}" "$WORK/book.pdf"
expect_bars "encode --symbols to .jb2" "8/8 page passes" -- \
    "$JB2" encode --symbols -j 2 "${pages[@]}" "$WORK/book.jb2"
quiet "$JB2" encode -q "${pages[@]}" "$WORK/plain.pdf"
expect_bars "optimize --symbols" "4/4 images" "8/8 image passes (shared symbols)" -- \
    "$JB2" optimize --symbols -j 2 "$WORK/plain.pdf" "$WORK/optimized.pdf"
for run in "encode --symbols -q -j 2 ${pages[*]} $WORK/quiet.pdf" \
           "optimize --symbols -q -j 2 $WORK/plain.pdf $WORK/quiet-optimized.pdf"; do
    # shellcheck disable=SC2086
    drawn=$(on_terminal "$JB2" $run)
    if [ -n "$drawn" ]; then fail "jb2 $run drew: $drawn"; else pass; fi
done
finish
