#!/usr/bin/env bash
# Compression table: bytes and encode time per image for jb2 encode (default, --template auto,
# --optimize, --optimize=max), pbmtojbg, pbmtojbg -q, pbmtojbg -q -m 127 and CCITT G4 in TIFF
# (pamtotiff -g4), over the CCITT pages, test-t82, halftones of sandra and of grey ramps made
# with netpbm, and the 600-dpi page and dithered image of compare.sh.
#
#   scripts/bench/compression.sh [--jb2 PATH] [--work DIR] [--runs N] [--images quick|all]
#
# Prints a Markdown table and the summary the targets in docs/performance.md refer to.
# Needs jbigkit-bin, jbigkit-testdata and netpbm (Debian packages).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
jb2=""
work=""
runs=3
images=all
while [[ $# -gt 0 ]]; do
    case "$1" in
        --jb2) jb2=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --images) images=$2; shift 2 ;;
        -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
        *) echo "compression.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

source "$here/find_jb2.sh"
jb2=$(find_jb2 compression.sh "$jb2")
for tool in pbmtojbg jbgtopbm pamditherbw pgmramp pamscale pamtopnm pamtotiff; do
    command -v "$tool" >/dev/null || { echo "compression.sh: $tool is missing" >&2; exit 2; }
done
testdata=/usr/share/jbigkit-testdata
[[ -f $testdata/ccitt1.jbg && -f $testdata/sandra.pgm && -f $testdata/test-t82.pbm ]] ||
    { echo "compression.sh: install jbigkit-testdata" >&2; exit 2; }

if [[ -z "$work" ]]; then
    work=$(mktemp -d /tmp/jb2-compression.XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi
img="$work/img"
mkdir -p "$img"

# Fax and text pages: the CCITT pages and the 600-dpi page.
text=()
for n in 1 2 3 4 5 6 7 8; do
    [[ -f $img/ccitt$n.pbm ]] || jbgtopbm "$testdata/ccitt$n.jbg" "$img/ccitt$n.pbm"
    text+=("$img/ccitt$n.pbm")
done
[[ -f $img/page600.pbm ]] ||
    "$python" "$here/make_images.py" page600 "$root/tests/data/conformance/page-042.pbm" \
        "$img/page600.pbm"
text+=("$img/page600.pbm")

# Halftones: test-t82, and netpbm's dithers of sandra (scaled 8 times, 1200 x 1432) and of a
# diagonal grey ramp (1200 x 1200).
halftone=("$testdata/test-t82.pbm")
[[ -f $img/sandra.pgm ]] || pamscale 8 "$testdata/sandra.pgm" >"$img/sandra.pgm"
[[ -f $img/ramp.pgm ]] || pgmramp -diag 1200 1200 >"$img/ramp.pgm"
dithers=(dither8 cluster3 cluster4 cluster8 floyd)
[[ $images == quick ]] && dithers=(dither8 cluster4 floyd)
for grey in sandra ramp; do
    for dither in "${dithers[@]}"; do
        out="$img/$grey-$dither.pbm"
        [[ -f $out ]] || pamditherbw "-$dither" "$img/$grey.pgm" | pamtopnm >"$out"
        halftone+=("$out")
    done
done

# The dithered image of compare.sh, for the time target (not one of the halftone set).
[[ -f $img/dither.pbm ]] || "$python" "$here/make_images.py" dither 1728 2376 "$img/dither.pbm"

echo "jb2: $jb2" >&2
echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$python" "$here/compression_table.py" --jb2 "$jb2" --work "$work" --runs "$runs" \
    --text "${text[@]}" --halftone "${halftone[@]}" --other "$img/dither.pbm"
