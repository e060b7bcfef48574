#!/usr/bin/env bash
# Side-by-side timing of jb2 against jbig2dec and JBIG-KIT (pbmtojbg, jbgtopbm) on the CCITT
# fax pages of jbigkit-testdata, a generated 600-dpi page and a generated dithered image.
#
#   scripts/bench/compare.sh [--jb2 PATH] [--work DIR] [--runs N] [--no-callgrind]
#                            [--only encode|decode] [--images ccitt|all]
#
# Prints a Markdown table: medians of alternating runs after warm-up, the speed ratio
# (peer time / jb2 time: above 1 means jb2 is faster), peak resident memory and instructions
# per pixel under callgrind. Needs jbig2dec, jbigkit-bin, jbigkit-testdata, python3, valgrind.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
jb2=""
work=""
runs=11
images=all
extra=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --jb2) jb2=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --images) images=$2; shift 2 ;;
        --no-callgrind) extra+=(--no-callgrind); shift ;;
        --only) extra+=(--only "$2"); shift 2 ;;
        -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
        *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

source "$here/find_jb2.sh"
jb2=$(find_jb2 compare.sh "$jb2")
for tool in jbig2dec pbmtojbg jbgtopbm python3 valgrind; do
    command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing" >&2; exit 2; }
done
testdata=/usr/share/jbigkit-testdata
[[ -f $testdata/ccitt1.jbg ]] || { echo "compare.sh: install jbigkit-testdata" >&2; exit 2; }

if [[ -z "$work" ]]; then
    work=$(mktemp -d /tmp/jb2-compare.XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/img"

list=()
for n in 1 2 3 4 5 6 7 8; do
    page="$work/img/ccitt$n.pbm"
    [[ -f $page ]] || jbgtopbm "$testdata/ccitt$n.jbg" "$page"
    list+=("$page")
done
if [[ $images == all ]]; then
    page600="$work/img/page600.pbm"
    dither="$work/img/dither.pbm"
    [[ -f $page600 ]] || python3 "$here/make_images.py" page600 \
        "$root/tests/data/conformance/page-042.pbm" "$page600"
    [[ -f $dither ]] || python3 "$here/make_images.py" dither 1728 2376 "$dither"
    list+=("$page600" "$dither")
fi

echo "jb2: $jb2" >&2
echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)" >&2
python3 "$here/compare.py" --jb2 "$jb2" --work "$work" --runs "$runs" "${extra[@]}" "${list[@]}"
