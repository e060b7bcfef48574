#!/usr/bin/env bash
# Multi-page TIFF to PDF: `jb2 encode book.tif book.pdf` against libtiff's tiff2pdf, on G4 TIFFs
# of the eight CCITT pages (8 pages) and of those pages eight times over (64 pages).
#
#   scripts/bench/documents.sh [--jb2 PATH] [--runs N] [--work DIR]
#
# Prints a Markdown table of medians: wall seconds (including /usr/bin/time's own start),
# pages per second, peak resident memory (/usr/bin/time), and the bytes of the TIFF and of each
# PDF. Needs jbigkit-bin, jbigkit-testdata, netpbm, libtiff-tools and GNU time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
jb2="$root/build/default/cli/jb2"
[[ -x $jb2 ]] || jb2="$root/build/ci/cli/jb2"
runs=7
work=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        --jb2) jb2=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
        *) echo "documents.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
for tool in jbgtopbm pnmtotiff tiffcp tiff2pdf /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "documents.sh: $tool is missing" >&2; exit 2; }
done
if [[ -z "$work" ]]; then
    work=$(mktemp -d /tmp/jb2-documents.XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi

pages=()
for n in 1 2 3 4 5 6 7 8; do
    jbgtopbm "/usr/share/jbigkit-testdata/ccitt$n.jbg" "$work/ccitt$n.pbm"
    pnmtotiff -g4 "$work/ccitt$n.pbm" >"$work/ccitt$n.tif" 2>/dev/null
    pages+=("$work/ccitt$n.tif")
done
tiffcp "${pages[@]}" "$work/book8.tif"
tiffcp "${pages[@]}" "${pages[@]}" "${pages[@]}" "${pages[@]}" \
    "${pages[@]}" "${pages[@]}" "${pages[@]}" "${pages[@]}" "$work/book64.tif"

# Median wall seconds and median peak KB of `runs` runs of the command.
measure() {
    local walls=() peaks=() wall peak
    for ((i = 0; i < runs; i++)); do
        # GNU time's wall clock has 10 ms steps: time the run in nanoseconds around it.
        local start=$(date +%s%N)
        peak=$(/usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1)
        wall=$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
        walls+=("$wall")
        peaks+=("$peak")
    done
    local middle=$((runs / 2 + 1))
    echo "$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "${middle}p")" \
        "$(printf '%s\n' "${peaks[@]}" | sort -g | sed -n "${middle}p")"
}

echo "jb2: $jb2" >&2
echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "| TIFF | pages | TIFF bytes | program | s | pages/s | peak KB | PDF bytes |"
echo "|---|---:|---:|---|---:|---:|---:|---:|"
for book in book8 book64; do
    tif="$work/$book.tif"
    count=${book#book}
    for run in "jb2 encode" "jb2 encode -j 1" "tiff2pdf"; do
        pdf="$work/$book-$(echo "$run" | tr -d ' ').pdf"
        case "$run" in
            "jb2 encode") command=("$jb2" encode -q "$tif" "$pdf") ;;
            "jb2 encode -j 1") command=("$jb2" encode -q -j 1 "$tif" "$pdf") ;;
            tiff2pdf) command=(tiff2pdf -o "$pdf" "$tif") ;;
        esac
        read -r seconds peak < <(measure "${command[@]}")
        rate=$(awk -v p="$count" -v s="$seconds" 'BEGIN { if (s > 0) printf "%.0f", p / s; else print "-" }')
        echo "| $book.tif | $count | $(stat -c %s "$tif") | $run | $seconds | $rate | $peak | $(stat -c %s "$pdf") |"
    done
done
