#!/usr/bin/env bash
# A 12-page book into one PDF with symbol coding, against the generic region (-O) and against
# jbig2enc's lossy symbol mode on the pages it wrote.
#
#   scripts/bench/book.sh [--jb2 PATH] [--work DIR] [--pages N] [--dpi D] [--jobs J]
#
# The book: the GPL version 3 as Debian ships it (/usr/share/common-licenses/GPL-3), typeset by
# groff's man macros at 12 pt (Times body, bold and larger headings, a running head, page
# numbers at the foot), rendered by Ghostscript at 300 dpi; --pages N repeats its pages up to N
# (for the memory figures). It is encoded with `jb2 encode -O` and `jb2 encode --symbols` into
# a PDF each and with --symbols into a multi-page .jb2 file; poppler (pdfimages) and pdf.js
# (when tests/interop has it) read both PDFs and jbig2dec the .jb2 file, and every page must
# come back as the rendered pixels; -j 1 and -j J must give the same bytes. `jb2 optimize
# --symbols` of the -O PDF (one dictionary the images share) is set against plain optimize and
# against a dictionary per image (each page's -O PDF optimized alone).
# Prints bytes, ratio, time and peak memory (GNU time), then the comparison with jbig2enc: its
# files of the symbol suite (their pixels are what jbig2enc made of the page, so --symbols codes
# the same, lossy, pixels) and the suite's two PostScript pages rendered here (lossless: the
# bytes jbig2enc wrote for them are in the suite's README). Needs ghostscript, groff-base,
# poppler-utils, jbig2dec, time (Debian packages); node for pdf.js.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
jb2="" work="" pages=12 dpi=300 jobs=$(nproc)
while [[ $# -gt 0 ]]; do
    case "$1" in
        --jb2) jb2=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --pages) pages=$2; shift 2 ;;
        --dpi) dpi=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
        *) echo "book.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
# shellcheck source=find_jb2.sh
source "$here/find_jb2.sh"
jb2=$(find_jb2 book.sh "$jb2")
for tool in gs groff pdfimages jbig2dec /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "book.sh: $tool is not installed" >&2; exit 2; }
done
suite="$root/../shared/jbig2-suites/symbol"
[[ -d "$suite" ]] || { echo "book.sh: $suite is missing (the shared folder beside the repository)" >&2; exit 2; }
if [[ -z "$work" ]]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/pages" "$work/out"

# The book: plain text into man-macro troff (title, centred headings, numbered sections,
# paragraphs), then PostScript and pages.
"$python" - /usr/share/common-licenses/GPL-3 > "$work/book.man" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().split("\n")
out = ['.TH "GNU GPL" 3 "29 June 2007" "Version 3" "General Public License"', ".nh", ".ad b"]
def text(t):
    t = t.replace("\\", "\\e")
    return "\\&" + t if t[:1] in ".'" else t
def heading(t, size, face, centred):
    return ([".ce 1"] if centred else []) + [f".ps {size}", f"\\f{face}{text(t)}\\fP", ".ps"]
for i, line in enumerate(lines):
    s = line.strip()
    if i == 0:
        out += heading(s, 18, "B", True) + [".sp 0.5"]
    elif i == 1:
        out += heading(s, 12, "I", True) + [".sp 1"]
    elif not s:
        out.append(".PP")
    elif re.match(r"^ {12,}\S", line):
        out += [".sp 1"] + heading(s, 14, "B", True) + [".sp 0.5"]
    elif re.match(r"^  \d+\. [A-Z].*\.$", line):
        out += heading(s, 13, "B", False) + [".br"]
    else:
        out.append(text(s))
print("\n".join(out))
PY
groff -man -rS12 -Tps "$work/book.man" > "$work/book.ps"
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pbmraw -r"$dpi" \
   -sOutputFile="$work/pages/rendered-%02d.pbm" "$work/book.ps"
rendered=("$work"/pages/rendered-*.pbm)
inputs=()
for ((i = 0; i < pages; ++i)); do
    page=$(printf '%s/pages/page-%03d.pbm' "$work" $((i + 1)))
    ln -sf "${rendered[i % ${#rendered[@]}]}" "$page"
    inputs+=("$page")
done

"$python" - "$jb2" "$work" "$jobs" "$suite" "$dpi" "$root" "${inputs[@]}" <<'PY'
import glob, math, os, re, subprocess, sys, time
jb2, work, jobs, suite, dpi, root = sys.argv[1:7]
inputs = sys.argv[7:]
out = f"{work}/out"

def pixels(path):
    data = open(path, "rb").read()
    m = re.match(rb"P4\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    row = (w + 7) // 8
    body = data[m.end():m.end() + row * h]
    mask = (0xFF00 >> (w % 8)) & 0xFF if w % 8 else 0xFF
    return w, h, bytes(b & mask if i % row == row - 1 else b for i, b in enumerate(body))

def pbms(path):
    """The P4 images of a file of concatenated PBM (jbig2dec's pages)."""
    data, images = open(path, "rb").read(), []
    while data.startswith(b"P4"):
        m = re.match(rb"P4\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s", data)
        w, h = int(m.group(1)), int(m.group(2))
        end = m.end() + (w + 7) // 8 * h
        open(f"{out}/one.pbm", "wb").write(data[:end])
        images.append(pixels(f"{out}/one.pbm"))
        data = data[end:]
    return images

def measured(args):
    """Seconds and peak resident kilobytes of one run (GNU time)."""
    t = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-v"] + args, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - t
    if r.returncode != 0:
        sys.exit(f"book.sh: {' '.join(args)} failed:\n{r.stderr}")
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    return seconds, peak

expected = [pixels(p) for p in inputs]
n = len(inputs)
runs = {}
for name, options in [("-O", ["-O"]), ("--symbols", ["--symbols"])]:
    for j in sorted({"1", jobs}):
        pdf = f"{out}/book{name}-j{j}.pdf"
        runs[(name, j)] = measured([jb2, "encode", "-q", "--dpi", dpi, "-j", j] + options + inputs + [pdf])
    if len({open(f"{out}/book{name}-j{j}.pdf", "rb").read() for j in {"1", jobs}}) != 1:
        sys.exit(f"book.sh: {name} gives other bytes with -j 1 and -j {jobs}")
jb2_file = f"{out}/book-sym.jb2"
runs[("--symbols .jb2", jobs)] = measured([jb2, "encode", "-q", "--dpi", dpi, "-j", jobs, "--symbols"]
                                          + inputs + [jb2_file])

def pdfimages_exact(pdf):
    """poppler's decoding of the PDF's images gives the pages. (pdftoppm is no oracle here: it
    resamples an image as it draws it, even at the image's own resolution, and two runs of
    `pdftoppm -mono` on one file give other pixels.)"""
    for f in glob.glob(f"{out}/pi-*"):
        os.remove(f)
    subprocess.run(["pdfimages", pdf, f"{out}/pi"], check=True)
    images = sorted(glob.glob(f"{out}/pi-*.pbm"))
    return len(images) == n and all(pixels(a) == b for a, b in zip(images, expected))

subprocess.run(["jbig2dec", "-q", "-t", "pbm", "-o", f"{out}/jbig2dec.pbm", jb2_file], check=True)
jbig2dec_exact = pbms(f"{out}/jbig2dec.pbm") == expected
# pdf.js too, when tests/interop has it installed (tests/interop/install_pdfjs.sh).
pdfjs = f"{root}/tests/interop/pdfjs_pixels.mjs"
has_pdfjs = os.path.isdir(f"{root}/tests/interop/node_modules/pdfjs-dist")
word = {True: "exact", False: "DIFFERS", None: "not run"}
exact = {}
print(f"{n} pages at {dpi} dpi, -j {jobs} (and -j 1: the same bytes)\n")
print(f"| output | bytes | of -O | s (-j 1) | s (-j {jobs}) | peak MB (-j 1) | peak MB (-j {jobs}) "
      "| pdfimages | pdf.js |")
print("|---|---:|---:|---:|---:|---:|---:|---|---|")
o_bytes = os.path.getsize(f"{out}/book-O-j{jobs}.pdf")
for name in ["-O", "--symbols"]:
    pdf = f"{out}/book{name}-j{jobs}.pdf"
    b = os.path.getsize(pdf)
    images = pdfimages_exact(pdf)
    js = (subprocess.run(["node", pdfjs, pdf] + inputs, capture_output=True).returncode == 0
          if has_pdfjs else None)
    exact[name] = images and js is not False
    (t1, m1), (tj, mj) = runs[(name, "1")], runs[(name, jobs)]
    print(f"| `{name}` PDF | {b:,} | {b / o_bytes:.3f} | {t1:.2f} | {tj:.2f} | {m1 / 1024:.1f} "
          f"| {mj / 1024:.1f} | {word[images]} | {word[js]} |")
tj, mj = runs[("--symbols .jb2", jobs)]
b = os.path.getsize(jb2_file)
print(f"| `--symbols` .jb2 | {b:,} | {b / o_bytes:.3f} | | {tj:.2f} | | {mj / 1024:.1f} "
      f"| jbig2dec: {word[jbig2dec_exact]} | |")
s_bytes = os.path.getsize(f"{out}/book--symbols-j{jobs}.pdf")
print(f"\n--symbols PDF / -O PDF: {s_bytes / o_bytes:.3f} (goal 0.20)")
print(f"--symbols PDF / jbig2enc's 52,077 of the issue's 12-page book (other pages): "
      f"{s_bytes / 52077:.3f} (goal 1.25)")

# jb2 optimize --symbols of the -O PDF: one dictionary the book's images share, against each
# image with a dictionary of its own (each page's -O PDF optimized alone) and against plain
# jb2 optimize.
def optimized(args):
    """jb2 optimize's image data after (the shared dictionary included) and the file's bytes."""
    r = subprocess.run([jb2, "optimize"] + args, capture_output=True, text=True, check=True)
    after = re.search(r"image data [\d,]+ -> ([\d,]+) bytes", r.stderr).group(1)
    return int(after.replace(",", "")), os.path.getsize(args[-1])
o_pdf = f"{out}/book-O-j{jobs}.pdf"
for j in sorted({"1", jobs}):
    runs[("optimize", j)] = measured([jb2, "optimize", "-q", "-j", j, "--symbols", o_pdf,
                                      f"{out}/book-optimized-j{j}.pdf"])
if len({open(f"{out}/book-optimized-j{j}.pdf", "rb").read() for j in {"1", jobs}}) != 1:
    sys.exit(f"book.sh: optimize --symbols gives other bytes with -j 1 and -j {jobs}")
shared_images, shared_file = optimized(["-j", jobs, "--symbols", o_pdf, f"{out}/book-opt.pdf"])
_, plain_file = optimized(["-j", jobs, o_pdf, f"{out}/book-opt-plain.pdf"])
alone_images = 0
for i, page in enumerate(inputs):
    one = f"{out}/one-{i}.pdf"
    subprocess.run([jb2, "encode", "-q", "-O", "--dpi", dpi, page, one], check=True)
    alone_images += optimized(["--symbols", one, f"{out}/one-{i}-opt.pdf"])[0]
opt_exact = pdfimages_exact(f"{out}/book-opt.pdf")
exact["optimize"] = opt_exact
(t1, m1), (tj, mj) = runs[("optimize", "1")], runs[("optimize", jobs)]
print(f"\njb2 optimize --symbols of the -O PDF ({o_bytes:,} bytes): {shared_file:,} bytes "
      f"({shared_file / o_bytes:.3f}), plain jb2 optimize {plain_file:,}; image data "
      f"{shared_images:,} bytes with one shared dictionary, {alone_images:,} with one per image "
      f"({shared_images / alone_images:.3f}); {t1:.2f} s, {m1 / 1024:.1f} MB (-j 1), "
      f"{tj:.2f} s, {mj / 1024:.1f} MB (-j {jobs}); pdfimages {word[opt_exact]}")

# jbig2enc's symbol mode: its files of the suite and the suite's PostScript pages.
rows = []
for jbig2enc in sorted(glob.glob(f"{suite}/*-sym.jb2")):
    page = jbig2enc[:-4] + ".pbm"
    ours = f"{out}/{os.path.basename(jbig2enc)}"
    subprocess.run([jb2, "encode", "-q", "--symbols", page, ours], check=True)
    rows.append((os.path.basename(page) + " (jbig2enc's pixels)", os.path.getsize(jbig2enc),
                 os.path.getsize(ours)))
three = sorted(glob.glob(f"{suite}/three-pages-globals-page*.pbm"))
if three:
    ours = f"{out}/three-pages.pdf"
    subprocess.run([jb2, "encode", "-q", "--symbols"] + three + [ours], check=True)
    rows.append(("three-pages-globals.pdf (jbig2enc's pixels)",
                 os.path.getsize(f"{suite}/three-pages-globals.pdf"), os.path.getsize(ours)))
# The bytes of jbig2enc's symbol mode on the suite's pages as rendered (its README).
readme = {("helv10", 300): 6124, ("helv10", 600): 7570, ("courier10", 300): 5250,
          ("courier10", 600): 6508}
for (source, d), theirs in sorted(readme.items()):
    page = f"{out}/{source}-{d}.pbm"
    subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pbmraw", f"-r{d}",
                    f"-sOutputFile={page}", f"{suite}/sources/{source}.ps"], check=True)
    subprocess.run([jb2, "encode", "-q", "--symbols", page, page + ".jb2"], check=True)
    rows.append((f"{source}.ps at {d} dpi (rendered, lossless)", theirs,
                 os.path.getsize(page + ".jb2")))
print("\n| page | jbig2enc symbol mode (lossy) | `jb2 encode --symbols` (lossless) | ratio |")
print("|---|---:|---:|---:|")
for name, theirs, ours in rows:
    print(f"| {name} | {theirs:,} | {ours:,} | {ours / theirs:.3f} |")
gm = math.exp(sum(math.log(o / t) for _, t, o in rows) / len(rows))
print(f"\ngeometric mean of --symbols / jbig2enc over {len(rows)}: {gm:.3f} (goal 1.25)")
if not (jbig2dec_exact and all(exact.values())):
    sys.exit("book.sh: a reader gave other pixels")
PY
