#!/usr/bin/env bash
# Instructions per pixel of jb2 encode and jb2 decode under callgrind, per GBTEMPLATE and
# TPGDON setting, whole processes (start-up included; it is reported on its own line).
#
#   scripts/bench/instructions.sh [--jb2 PATH] [--work DIR] [IMAGE.pbm...]
#
# Without images: ccitt1, ccitt4 (from jbigkit-testdata), the 600-dpi page and the dithered
# image that compare.sh builds. Prints a Markdown table.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
jb2=""
work=""
images=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --jb2) jb2=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
        *) images+=("$1"); shift ;;
    esac
done
source "$here/find_jb2.sh"
jb2=$(find_jb2 instructions.sh "$jb2")
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is missing" >&2; exit 2; }
if [[ -z "$work" ]]; then
    work=$(mktemp -d /tmp/jb2-instr.XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/img" "$work/out"
if [[ ${#images[@]} -eq 0 ]]; then
    for n in 1 4; do
        [[ -f $work/img/ccitt$n.pbm ]] ||
            jbgtopbm /usr/share/jbigkit-testdata/ccitt$n.jbg "$work/img/ccitt$n.pbm"
        images+=("$work/img/ccitt$n.pbm")
    done
    [[ -f $work/img/page600.pbm ]] || python3 "$here/make_images.py" page600 \
        "$root/tests/data/conformance/page-042.pbm" "$work/img/page600.pbm"
    [[ -f $work/img/dither.pbm ]] ||
        python3 "$here/make_images.py" dither 1728 2376 "$work/img/dither.pbm"
    images+=("$work/img/page600.pbm" "$work/img/dither.pbm")
fi

count() {  # instructions of one process
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

printf 'P4\n8 1\n\0' > "$work/tiny.pbm"
start_enc=$(count "$jb2" encode -q "$work/tiny.pbm" "$work/out/tiny.jb2")
start_dec=$(count "$jb2" decode -q "$work/out/tiny.jb2" "$work/out/tiny.pbm")
echo "Start-up (an 8 x 1 image): encode $start_enc, decode $start_dec instructions."
echo
echo "| image | GBTEMPLATE | TPGDON | encode instr/px | decode instr/px |"
echo "|---|---:|---|---:|---:|"
for image in "${images[@]}"; do
    name=$(basename "$image" .pbm)
    read -r width height < <(head -c 64 "$image" | tr -s ' \n' ' ' | cut -d' ' -f2,3)
    pixels=$((width * height))
    for t in 0 1 2 3; do
        for tp in off on; do
            flag=()
            [[ $tp == on ]] && flag=(--tpgdon)
            out="$work/out/$name.t$t.$tp.jb2"
            enc=$(count "$jb2" encode -q --template "$t" "${flag[@]}" "$image" "$out")
            dec=$(count "$jb2" decode -q "$out" "$work/out/$name.pbm")
            printf '| %s (%dx%d) | %d | %s | %.2f | %.2f |\n' "$name" "$width" "$height" "$t" \
                "$tp" "$(echo "$enc / $pixels" | bc -l)" "$(echo "$dec / $pixels" | bc -l)"
        done
    done
done
