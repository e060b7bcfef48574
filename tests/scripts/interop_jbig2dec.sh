#!/usr/bin/env bash
# Raw JBIG2 files written by `jb2 encode` (TPGDON off) against an independent decoder: jbig2dec
# must give exactly the source pixels for every template, default and unusual AT pixels, widths
# around byte and word edges and a few heights, and for the files without the end-of-data
# marker or the end segments.
#
# TPGDON on is not compared with jbig2dec as a rule: in the type-39 regions it writes, the filter
# codes the SLTP decision in its own context numbering, which T.88 readers do not share, so they
# may decode such files into other pixels. (Type-38 regions, which other writers make, are read
# with T.88's SLTP context; interop_jbig2dec_test compares those with jbig2dec.) The images listed in tests/interop/tpgdon_exceptions.txt document that: each must
# read back exactly through jb2 (this filter) and must be decoded differently by jbig2dec.
#
#   bash interop_jbig2dec.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3
need_tool jbig2dec

pages=()
cp "$SOURCE_DIR/tests/data/conformance/page-042.pbm" "$WORK/page-042.pbm"
pages+=(page-042)
while read -r width height seed; do
    make_page "w${width}x${height}" "$width" "$height" "$seed"
    pages+=("w${width}x${height}")
done <<'PAGES'
1 1 1
1 40 2
7 2 3
8 9 4
9 1 5
31 33 6
32 7 7
33 50 8
64 3 9
65 65 10
1728 12 11
PAGES

# Encoder settings: the template, then jb2 encode options. AT pixels (x,y pairs) include the
# pixel just left on the current row and far ones, which readers take a slower path for.
settings=(
    "0|"
    "0|--at -1,0,-3,-1,2,-2,-2,-2"
    "0|--at 4,-1,-4,-1,-6,-2,7,-3"
    "0|--at 127,-1,-128,-1,-20,-128,0,-2"
    "1|"
    "1|--at -1,0"
    "1|--at 9,-4"
    "2|"
    "2|--at -3,-1"
    "3|"
    "3|--at -1,0"
    "3|--at -40,-2"
)

decode_and_compare() {  # case, jbig2 file, source page
    local out="$WORK/decoded.pbm"
    rm -f "$out"
    if ! quiet jbig2dec -q -t pbm -o "$out" "$2"; then
        fail "$1: jbig2dec refused the file"
    elif ! quiet same_pixels "$out" "$3"; then
        fail "$1: jbig2dec's pixels differ from the source"
    else
        pass
    fi
}

for page in "${pages[@]}"; do
    src="$WORK/$page.pbm"
    for setting in "${settings[@]}"; do
        template=${setting%%|*}
        read -r -a extra <<<"${setting#*|}"
        case="$page template $template ${extra[*]}"
        file="$WORK/$page.jb2"
        if quiet "$JB2" encode "$src" "$file" --template "$template" "${extra[@]}"; then
            decode_and_compare "$case" "$file" "$src"
        else
            fail "$case: jb2 encode failed"
        fi
    done
done

# The optional structures: jbig2dec reads a file without the end-of-data marker and without the
# end of page / end of file segments (the file header stays: jbig2dec needs it to tell the
# organisation).
for options in "--no-marker" "--no-end-of-file" "--no-end-of-page --no-end-of-file" \
    "--no-marker --no-end-of-page --no-end-of-file"; do
    read -r -a extra <<<"$options"
    for page in page-042 w33x50; do
        case="$page $options"
        file="$WORK/$page-opt.jb2"
        if quiet "$JB2" encode "$WORK/$page.pbm" "$file" "${extra[@]}"; then
            decode_and_compare "$case" "$file" "$WORK/$page.pbm"
        else
            fail "$case: jb2 encode failed"
        fi
    done
done

# Real pages: the CCITT test pages of Debian's jbigkit-testdata, converted with jbgtopbm. TPGDON
# off must agree; with TPGDON on the agreement is only counted and shown.
testdata=/usr/share/jbigkit-testdata
if ! command -v jbgtopbm >/dev/null 2>&1 || [ ! -f "$testdata/ccitt1.jbg" ]; then
    [ "${CI:-}" != "true" ] || skip_or_fail "jbgtopbm or the CCITT pages are missing (jbigkit-bin, jbigkit-testdata)"
    echo "note: no CCITT pages (jbigkit-bin, jbigkit-testdata): real pages not tried" >&2
else
    tpgdon_tried=0
    tpgdon_agreed=0
    for n in 1 2 3 4 5 6 7 8; do
        src="$WORK/ccitt$n.pbm"
        if ! quiet jbgtopbm "$testdata/ccitt$n.jbg" "$src"; then
            fail "ccitt$n: jbgtopbm failed"
            continue
        fi
        for template in 0 1 2 3; do
            file="$WORK/ccitt.jb2"
            if quiet "$JB2" encode "$src" "$file" --template "$template"; then
                decode_and_compare "ccitt$n template $template" "$file" "$src"
            else
                fail "ccitt$n template $template: jb2 encode failed"
            fi
            if quiet "$JB2" encode "$src" "$file" --template "$template" --tpgdon --quiet &&
                jbig2dec -q -t pbm -o "$WORK/decoded.pbm" "$file" >/dev/null 2>&1; then
                tpgdon_tried=$((tpgdon_tried + 1))
                if same_pixels "$WORK/decoded.pbm" "$src" 2>/dev/null; then
                    tpgdon_agreed=$((tpgdon_agreed + 1))
                else
                    echo "TPGDON: jbig2dec decodes ccitt$n with GBTEMPLATE $template differently"
                fi
            fi
        done
    done
    echo "TPGDON on the CCITT pages (not a failure): jbig2dec agrees on $tpgdon_agreed of $tpgdon_tried files"
fi

# TPGDON: the documented exceptions (lines "IMAGE.pbm TEMPLATE", IMAGE relative to the source tree).
exceptions="$INTEROP_DIR/tpgdon_exceptions.txt"
listed=0
while read -r image template; do
    case "$image" in "" | "#"*) continue ;; esac
    listed=$((listed + 1))
    src="$SOURCE_DIR/$image"
    case="TPGDON exception $image template $template"
    file="$WORK/tpgdon.jb2"
    back="$WORK/tpgdon-back.pbm"
    decoded="$WORK/tpgdon-jbig2dec.pbm"
    if ! quiet "$JB2" encode "$src" "$file" --template "$template" --tpgdon --quiet; then
        fail "$case: jb2 encode failed"
    elif ! quiet "$JB2" decode "$file" "$back" || ! quiet same_pixels "$back" "$src"; then
        fail "$case: jb2 does not read its own file back into the source pixels"
    elif ! quiet jbig2dec -q -t pbm -o "$decoded" "$file"; then
        fail "$case: jbig2dec refused the file"
    elif same_pixels "$decoded" "$src" 2>/dev/null; then
        fail "$case: jbig2dec now decodes it like this filter; update the documented exception"
    else
        echo "known difference: jbig2dec decodes $image (GBTEMPLATE $template, TPGDON) into" \
            "other pixels than this filter, as documented"
        pass
    fi
    # Typical prediction alone makes the difference: without it jbig2dec agrees.
    if quiet "$JB2" encode "$src" "$file" --template "$template"; then
        decode_and_compare "$case, TPGDON off" "$file" "$src"
    else
        fail "$case, TPGDON off: jb2 encode failed"
    fi
done <"$exceptions"
[ "$listed" -gt 0 ] || echo "note: no TPGDON exception listed in $exceptions" >&2

finish
