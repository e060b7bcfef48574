#!/usr/bin/env bash
# PDFs written by `jb2 encode IN OUT.pdf` (TPGDON off) against independent readers: qpdf checks
# the file, and poppler (pdfimages) and pdf.js (pdfjs-dist 4) must decode exactly the source
# pixels, for every template, on the conformance page and on small pages of awkward widths. The
# page size follows the resolution. A document of several inputs has its pages in order, each
# read back into its input's pixels, and the same bytes on every run. With --symbols the pages
# share one /JBIG2Globals dictionary and read back the same. The TPGDON exceptions of tests/interop/tpgdon_exceptions.txt
# show why `jb2 encode --tpgdon` refuses PDF output: forced, both readers decode them into other
# pixels.
#
#   bash interop_pdf.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3
need_tool qpdf
need_tool pdfimages poppler-utils
need_tool pdfinfo poppler-utils
need_pdfjs

pages=()
cp "$SOURCE_DIR/tests/data/conformance/page-042.pbm" "$WORK/page-042.pbm"
pages+=(page-042)
# name width height seed: single pixels, widths around byte and word edges, odd sizes.
while read -r name width height seed; do
    make_page "$name" "$width" "$height" "$seed"
    pages+=("$name")
done <<'PAGES'
dot-1x1 1 1 1
w7x3 7 3 2
w9x17 9 17 3
w31x2 31 2 4
w33x40 33 40 5
w61x61 61 61 6
w257x9 257 9 7
PAGES

poppler_same() {  # pdf, source page
    rm -f "$WORK"/poppler-*
    quiet pdfimages "$1" "$WORK/poppler" && [ -f "$WORK/poppler-000.pbm" ] &&
        quiet same_pixels "$WORK/poppler-000.pbm" "$2"
}
poppler_pages_same() {  # case, pdf, the source of each page in order
    local case=$1 pdf=$2 i image
    shift 2
    local sources=("$@")
    rm -f "$WORK"/poppler-*
    if ! quiet pdfimages "$pdf" "$WORK/poppler"; then
        fail "$case: pdfimages failed"
        return
    fi
    for i in "${!sources[@]}"; do
        image=$(printf '%s/poppler-%03d.pbm' "$WORK" "$i")
        if [ -f "$image" ] && quiet same_pixels "$image" "${sources[$i]}"; then
            pass
        else
            fail "$case page $((i + 1)): poppler's pixels differ"
        fi
    done
}
pdfjs_same() {
    quiet node "$INTEROP_DIR/pdfjs_pixels.mjs" "$1" "$2"
}

for page in "${pages[@]}"; do
    src="$WORK/$page.pbm"
    for template in 0 1 2 3; do
        case="$page template $template"
        pdf="$WORK/$page-t$template.pdf"
        if ! quiet "$JB2" encode "$src" "$pdf" --template "$template"; then
            fail "$case: jb2 encode failed"
            continue
        fi
        # qpdf: exit 0 only when there is neither an error nor a warning.
        if quiet qpdf --check "$pdf"; then pass; else fail "$case: qpdf --check"; fi

        # poppler writes a 1-bit image as PBM.
        if poppler_same "$pdf" "$src"; then pass; else fail "$case: poppler's pixels differ"; fi
        if pdfjs_same "$pdf" "$src"; then pass; else fail "$case: pdf.js's pixels differ"; fi
    done
done

# The page is sized from the resolution: 72 points an inch.
pdf="$WORK/dpi.pdf"
if quiet "$JB2" encode "$WORK/page-042.pbm" "$pdf" --dpi 200,100; then
    size=$(pdfinfo "$pdf" | sed -n 's/^Page size: *//p')
    ppi=$(pdfimages -list "$pdf" | awk 'NR == 3 { print $13, $14 }')
    if [ "$size" = "622.08 x 1684.08 pts" ] && [ "$ppi" = "200 100" ]; then
        pass
    else
        fail "--dpi 200,100: page size '$size', image resolution '$ppi'"
    fi
    if poppler_same "$pdf" "$WORK/page-042.pbm"; then pass; else fail "--dpi: poppler's pixels differ"; fi
else
    fail "--dpi 200,100: jb2 encode failed"
fi

# A document of several inputs: qpdf counts the pages, and each page's image, read back by
# poppler and by pdf.js, is its input's pixels; the same inputs give the same bytes.
doc_pages=(w7x3 page-042 w61x61 dot-1x1 w257x9)
doc_inputs=()
for page in "${doc_pages[@]}"; do doc_inputs+=("$WORK/$page.pbm"); done
pdf="$WORK/document.pdf"
if quiet "$JB2" encode -q -j 3 "${doc_inputs[@]}" "$pdf" --template 1; then
    if quiet qpdf --check "$pdf"; then pass; else fail "document: qpdf --check"; fi
    npages=$(qpdf --show-npages "$pdf")
    if [ "$npages" = "${#doc_pages[@]}" ]; then pass; else fail "document: $npages pages"; fi
    poppler_pages_same document "$pdf" "${doc_inputs[@]}"
    if quiet node "$INTEROP_DIR/pdfjs_pixels.mjs" "$pdf" "${doc_inputs[@]}"; then
        pass
    else
        fail "document: pdf.js's pixels differ"
    fi
    if quiet "$JB2" encode -q -j 1 "${doc_inputs[@]}" "$WORK/again.pdf" --template 1 &&
        cmp -s "$pdf" "$WORK/again.pdf"; then
        pass
    else
        fail "document: a second run gave other bytes"
    fi
else
    fail "document: jb2 encode failed"
fi

# --symbols: the two halves of the conformance page, the top half again (its symbols pay for
# one shared /JBIG2Globals dictionary: symbol coded, refinement) and a small page, read back by
# poppler and pdf.js into the inputs.
python3 - "$WORK" <<'PY'
import re, sys
work = sys.argv[1]
data = open(f"{work}/page-042.pbm", "rb").read()
m = re.match(rb"P4\s+(\d+)\s+(\d+)\s", data)
width, height = int(m.group(1)), int(m.group(2))
row = (width + 7) // 8
body = data[m.end():]
for name, first, end in (("top", 0, height // 2), ("bottom", height // 2, height)):
    with open(f"{work}/{name}.pbm", "wb") as out:
        out.write(b"P4\n%d %d\n" % (width, end - first) + body[first * row:end * row])
PY
sym_inputs=("$WORK/top.pbm" "$WORK/bottom.pbm" "$WORK/top.pbm" "$WORK/w61x61.pbm")
pdf="$WORK/symbols.pdf"
if quiet "$JB2" encode -q --symbols "${sym_inputs[@]}" "$pdf"; then
    if quiet qpdf --check "$pdf"; then pass; else fail "--symbols: qpdf --check"; fi
    poppler_pages_same --symbols "$pdf" "${sym_inputs[@]}"
    if quiet node "$INTEROP_DIR/pdfjs_pixels.mjs" "$pdf" "${sym_inputs[@]}"; then
        pass
    else
        fail "--symbols: pdf.js's pixels differ"
    fi
    if grep -aq "/JBIG2Globals" "$pdf" || qpdf --qdf --object-streams=disable "$pdf" - |
        grep -aq "/JBIG2Globals"; then
        pass
    else
        fail "--symbols: no /JBIG2Globals in the PDF"
    fi
else
    fail "--symbols: jb2 encode failed"
fi

# TPGDON: refused for PDF output; forced, the documented exceptions decode differently.
while read -r image template; do
    case "$image" in "" | "#"*) continue ;; esac
    src="$SOURCE_DIR/$image"
    case="TPGDON exception $image template $template"
    pdf="$WORK/tpgdon.pdf"
    rm -f "$pdf"
    if "$JB2" encode "$src" "$pdf" --template "$template" --tpgdon >/dev/null 2>&1 || [ -e "$pdf" ]; then
        fail "$case: jb2 encode --tpgdon to a PDF was not refused"
    else
        pass
    fi
    if ! quiet "$JB2" encode "$src" "$pdf" --template "$template" --tpgdon --force --quiet; then
        fail "$case: jb2 encode --tpgdon --force failed"
        continue
    fi
    # Each reader must decode the image, into other pixels.
    rm -f "$WORK"/poppler-*
    pdfimages "$pdf" "$WORK/poppler" 2>/dev/null || true
    if [ ! -f "$WORK/poppler-000.pbm" ]; then
        fail "$case: poppler cannot read the image"
    elif same_pixels "$WORK/poppler-000.pbm" "$src" 2>/dev/null; then
        fail "$case: poppler now decodes it like this filter; update the documented exception"
    else
        echo "known difference: poppler decodes $image (GBTEMPLATE $template, TPGDON) differently"
        pass
    fi
    status=0
    node "$INTEROP_DIR/pdfjs_pixels.mjs" "$pdf" "$src" >/dev/null 2>&1 || status=$?
    case $status in
        1) echo "known difference: pdf.js decodes $image (GBTEMPLATE $template, TPGDON) differently"
           pass ;;
        0) fail "$case: pdf.js now decodes it like this filter; update the documented exception" ;;
        *) fail "$case: pdf.js cannot read the image" ;;
    esac
done <"$INTEROP_DIR/tpgdon_exceptions.txt"

finish
