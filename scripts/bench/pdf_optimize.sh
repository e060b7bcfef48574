#!/usr/bin/env bash
# `jb2 optimize` on a scanned PDF: the eight CCITT pages of jbigkit-testdata as tiff2pdf writes
# them (CCITT G4, 200 dpi, one page each). Prints a Markdown table: input and output bytes, the
# saving, whether poppler renders every page the same before and after, and the medians of
# alternating single-thread runs of `jb2 optimize -j 1` (each new stream decoded again and
# compared, the default), `jb2 optimize -j 1 --no-verify` and `jb2 encode --optimize -j 1` of the
# same eight pages from PBM files (the coding alone), with the ratios to the last.
#
#   scripts/bench/pdf_optimize.sh [--jb2 PATH] [--work DIR] [--runs N]
#
# Needs libtiff-tools (tiff2pdf, tiffcp), netpbm, jbigkit-bin, jbigkit-testdata, poppler-utils.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
jb2=""
work=""
runs=5
while [[ $# -gt 0 ]]; do
    case "$1" in
        --jb2) jb2=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
        *) echo "pdf_optimize.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
# shellcheck source=find_jb2.sh
source "$here/find_jb2.sh"
jb2=$(find_jb2 pdf_optimize.sh "$jb2")
if ! "$jb2" --help 2>/dev/null | grep -qw optimize ||
    ! "$jb2" encode --help 2>/dev/null | grep -q -- --optimize; then
    echo "pdf_optimize.sh: $jb2 has no 'optimize' command or no 'encode --optimize'" >&2
    exit 1
fi
if [[ -z "$work" ]]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/pages" "$work/encoded" "$work/render"

# The input: PBM pages, G4 TIFF pages, one multi-page TIFF, tiff2pdf.
tiffs=()
for n in 1 2 3 4 5 6 7 8; do
    jbgtopbm "/usr/share/jbigkit-testdata/ccitt$n.jbg" "$work/pages/ccitt$n.pbm"
    pnmtotiff -g4 -rowsperstrip 100000 -xresolution 200 -yresolution 200 \
        "$work/pages/ccitt$n.pbm" >"$work/ccitt$n.tif" 2>/dev/null
    tiffs+=("$work/ccitt$n.tif")
done
tiffcp "${tiffs[@]}" "$work/ccitt.tif"
tiff2pdf -o "$work/ccitt-g4.pdf" "$work/ccitt.tif"

# Wall time of one command, in seconds.
seconds() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One warm-up of each, then alternating runs.
"$jb2" optimize -j 1 --quiet "$work/ccitt-g4.pdf" "$work/optimized.pdf"
"$jb2" encode --optimize -j 1 --quiet -o "$work/encoded" "$work"/pages/*.pbm
optimize_times=()
unverified_times=()
encode_times=()
for ((run = 0; run < runs; run++)); do
    rm -f "$work/optimized.pdf"
    optimize_times+=("$(seconds "$jb2" optimize -j 1 --quiet "$work/ccitt-g4.pdf" \
        "$work/optimized.pdf")")
    rm -f "$work/unverified.pdf"
    unverified_times+=("$(seconds "$jb2" optimize -j 1 --quiet --no-verify "$work/ccitt-g4.pdf" \
        "$work/unverified.pdf")")
    encode_times+=("$(seconds "$jb2" encode --optimize -j 1 --quiet -o "$work/encoded" \
        "$work"/pages/*.pbm)")
done
optimize_median=$(printf '%s\n' "${optimize_times[@]}" | median)
unverified_median=$(printf '%s\n' "${unverified_times[@]}" | median)
encode_median=$(printf '%s\n' "${encode_times[@]}" | median)

# Pixel identity: every page rendered by poppler at 200 dpi, grey, before and after.
pdftoppm -r 200 -gray "$work/ccitt-g4.pdf" "$work/render/before"
pdftoppm -r 200 -gray "$work/optimized.pdf" "$work/render/after"
identical=yes
pages=0
for page in "$work"/render/before-*.pgm; do
    pages=$((pages + 1))
    cmp -s "$page" "${page/before-/after-}" || identical=no
done
[[ $pages -eq 8 ]] || identical="no ($pages pages rendered)"

before=$(stat -c %s "$work/ccitt-g4.pdf")
after=$(stat -c %s "$work/optimized.pdf")
jbig2_bytes=$(cat "$work"/encoded/*.jb2 | wc -c)
ratio() { awk -v a="$1" -v b="$encode_median" 'BEGIN { print a / b }'; }
echo "| tiff2pdf G4 PDF | jb2 optimize | saving | pixel-identical | optimize -j 1 | --no-verify" \
    "| encode --optimize -j 1 (${jbig2_bytes} B) |"
echo "|---:|---:|---:|:---:|---:|---:|---:|"
printf '| %d B | %d B | %.1f %% | %s | %.3f s (%.2f×) | %.3f s (%.2f×) | %.3f s |\n' "$before" \
    "$after" "$(awk -v a="$before" -v b="$after" 'BEGIN { print 100 * (a - b) / a }')" "$identical" \
    "$optimize_median" "$(ratio "$optimize_median")" "$unverified_median" \
    "$(ratio "$unverified_median")" "$encode_median"
echo
echo "($runs runs each; $(nproc) processors; $("$jb2" --version 2>/dev/null | head -1))"
