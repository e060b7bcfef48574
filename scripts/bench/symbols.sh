#!/usr/bin/env bash
# Symbol coding table: bytes and encode time of jb2 encode -O and jb2 encode --symbols per page,
# each --symbols file decoded by jbig2dec and compared with the page, over rendered text
# (Ghostscript: the PostScript page of the symbol suite set in several fonts and sizes, at 300
# and 600 dpi), the eight CCITT pages, the conformance page 042 and the 600-dpi page of
# compare.sh.
#
#   scripts/bench/symbols.sh [--jb2 PATH] [--work DIR] [--runs N]
#
# Prints a Markdown table and the geometric means the goals in docs/performance.md refer to.
# Needs ghostscript, jbig2dec, jbigkit-bin and jbigkit-testdata (Debian packages).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
jb2=""
work=""
runs=3
while [[ $# -gt 0 ]]; do
    case "$1" in
        --jb2) jb2=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
        *) echo "symbols.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
# shellcheck source=find_jb2.sh
source "$here/find_jb2.sh"
jb2=$(find_jb2 symbols.sh "$jb2")
if [[ -z "$work" ]]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/img" "$work/out"
source_ps="$root/../shared/jbig2-suites/symbol/sources/courier10.ps"
[[ -f "$source_ps" ]] || { echo "symbols.sh: $source_ps is missing (the shared folder beside the repository)" >&2; exit 2; }

# Rendered text: the page in four fonts and sizes, at 300 and 600 dpi.
for font in Times-Roman:11 Times-Roman:8 Helvetica:10 Courier:10; do
    name=${font%%:*}; size=${font##*:}
    sed "s|/Courier findfont 10|/$name findfont $size|" "$source_ps" > "$work/$name-$size.ps"
    for dpi in 300 600; do
        gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r$dpi \
           -sOutputFile="$work/img/text-$name-$size-$dpi.pbm" "$work/$name-$size.ps"
    done
done
for i in 1 2 3 4 5 6 7 8; do
    jbgtopbm /usr/share/jbigkit-testdata/ccitt$i.jbg "$work/img/ccitt$i.pbm"
done
cp "$root/tests/data/conformance/page-042.pbm" "$work/img/page-042.pbm"
"$python" "$here/make_images.py" page600 "$work/img/page-042.pbm" "$work/img/page600.pbm"

"$python" - "$jb2" "$work" "$runs" <<'PY'
import math, os, re, subprocess, sys, time
jb2, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def pixels(path):
    data = open(path, "rb").read()
    m = re.match(rb"P4\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    row = (w + 7) // 8
    body = data[m.end():m.end() + row * h]
    mask = (0xFF00 >> (w % 8)) & 0xFF if w % 8 else 0xFF
    return w, h, bytes(b & mask if (i % row) == row - 1 else b for i, b in enumerate(body))

def timed(args):
    best = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(args, check=True)
        best.append(time.perf_counter() - t)
    return sorted(best)[len(best) // 2]

rows, groups = [], {"text": [], "ccitt": []}
for name in sorted(os.listdir(f"{work}/img")):
    page = f"{work}/img/{name}"
    stem = name[:-4]
    o, s = f"{work}/out/{stem}-O.jb2", f"{work}/out/{stem}-S.jb2"
    to = timed([jb2, "encode", "-q", "-O", page, o])
    ts = timed([jb2, "encode", "-q", "--symbols", page, s])
    subprocess.run(["jbig2dec", "-q", "-t", "pbm", "-o", f"{work}/out/dec.pbm", s], check=True)
    exact = pixels(f"{work}/out/dec.pbm") == pixels(page)
    ob, sb = os.path.getsize(o), os.path.getsize(s)
    rows.append((stem, ob, sb, sb / ob, to * 1000, ts * 1000, exact))
    for key in groups:
        if stem.startswith(key):
            groups[key].append(sb / ob)
print("| page | -O bytes | --symbols bytes | ratio | -O ms | --symbols ms | jbig2dec |")
print("|---|---:|---:|---:|---:|---:|---|")
for stem, ob, sb, r, to, ts, exact in rows:
    print(f"| {stem} | {ob:,} | {sb:,} | {r:.3f} | {to:.0f} | {ts:.0f} | {'exact' if exact else 'DIFFERS'} |")
for key, ratios in groups.items():
    gm = math.exp(sum(map(math.log, ratios)) / len(ratios))
    print(f"\n{key}: geometric mean of --symbols / -O over {len(ratios)} pages: {gm:.3f}")
PY
