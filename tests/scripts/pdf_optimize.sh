#!/usr/bin/env bash
# `jb2 optimize` must not change a pixel. Test PDFs are made from the CCITT pages with the tools
# that write scanned PDFs (tiff2pdf, img2pdf) and, for the shapes they do not write, object by
# object (tests/interop/pdf_fixtures.py). For each one the optimized file must pass qpdf --check,
# render every page exactly as before in poppler (grey, at the images' resolution), hold its
# bi-level images as JBIG2, and pdf.js must decode those images into poppler's pixels. Encrypted,
# signed and damaged PDFs are refused with a message and no output. `jb2 info` and `jb2 decode`
# must see the images as pdfimages does. With --symbols the same holds, the output never larger
# than without, and a document of text pages shares one /JBIG2Globals dictionary.
#
#   bash pdf_optimize.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
if ! "$JB2" --help 2>/dev/null | grep -qw optimize; then
    echo "SKIP: this jb2 has no optimize command" >&2
    exit 77
fi
need_tool qpdf
need_tool pdftoppm poppler-utils
need_tool pdfimages poppler-utils
need_tool tiff2pdf libtiff-tools
need_tool tiffcp libtiff-tools
need_tool img2pdf
need_tool pnmtotiff netpbm
need_tool pbmreduce netpbm
need_tool jbgtopbm jbigkit-bin
/usr/bin/python3 -c "import PIL" 2>/dev/null || skip_or_fail "python3-pil is not installed"
[ -f /usr/share/jbigkit-testdata/ccitt1.jbg ] || skip_or_fail "jbigkit-testdata is not installed"
need_pdfjs

FIXTURES="$INTEROP_DIR/pdf_fixtures.py"
fixture() { quiet /usr/bin/python3 "$FIXTURES" "$@"; }

# --- The test PDFs -----------------------------------------------------------------------------
# The eight CCITT pages at half size (864 x 1188 at 100 dpi) for the scanner tools; for the
# hand-made shapes (72 dpi, one point a pixel), page 2 at half size, large enough for JBIG2 to
# be smaller than G4, and a 333 x 201 cut of page 1 for jb2's own JBIG2 image.
pages=()
for n in 1 2 3 4 5 6 7 8; do
    jbgtopbm "/usr/share/jbigkit-testdata/ccitt$n.jbg" "$WORK/full.pbm"
    pbmreduce -threshold 2 "$WORK/full.pbm" >"$WORK/page$n.pbm"
    pnmtotiff -g4 -rowsperstrip 1188 -xresolution 100 -yresolution 100 "$WORK/page$n.pbm" \
        >"$WORK/page$n.tif" 2>/dev/null
    pages+=("$WORK/page$n.tif")
done
jbgtopbm /usr/share/jbigkit-testdata/ccitt1.jbg "$WORK/full.pbm"
pnmcut -left 300 -top 400 -width 333 -height 201 "$WORK/full.pbm" >"$WORK/cut.pbm"

D="$WORK/in"
mkdir -p "$D"
tiffcp "${pages[@]}" "$WORK/pages.tif"
quiet tiff2pdf -o "$D/tiff2pdf-g4.pdf" "$WORK/pages.tif"
quiet img2pdf -o "$D/img2pdf-g4.pdf" "$WORK/page2.tif"
fixture palette-png "$WORK/bw.png" "$WORK/page3.pbm" 100 ffffff 000000
quiet img2pdf -o "$D/img2pdf-indexed-bw.pdf" "$WORK/bw.png"
fixture palette-png "$WORK/colour.png" "$WORK/page4.pbm" 100 f0e8c8 1a2050
quiet img2pdf -o "$D/img2pdf-indexed-colour.pdf" "$WORK/colour.png"
quiet "$JB2" encode "$WORK/cut.pbm" "$D/jbig2.pdf"
for shape in flate-decode-inverted flate-predictor lzw run-length uncompressed-calgray \
    ccitt-black-is-1 ccitt-g3 ccitt-g3-undeclared mask-decode-inverted indexed-reversed mixed shared-and-form \
    signed flate-bomb; do
    fixture "$shape" "$D/$shape.pdf" "$WORK/page2.pbm"
done
fixture jbig2-globals "$D/jbig2-globals.pdf" "$WORK/cut.pbm" "$D/jbig2.pdf"
# Images outside the page's own resources or not 1-bit, which pdfimages lists otherwise (or not
# at all): checked on their own below.
E="$WORK/elsewhere"
mkdir -p "$E"
for shape in grey-8-bit stencil-mask annotation-and-nested-form; do
    fixture "$shape" "$E/$shape.pdf" "$WORK/page2.pbm"
done

R="$WORK/refused"
mkdir -p "$R"
quiet qpdf --encrypt user-secret owner-secret 256 -- "$D/img2pdf-g4.pdf" "$R/encrypted.pdf"
# Opens without a password, but rewriting it would drop or change its protection.
quiet qpdf --encrypt "" owner-secret 256 -- "$D/img2pdf-g4.pdf" "$R/encrypted-no-password.pdf"
mv "$D/signed.pdf" "$R/signed.pdf"
printf '%%PDF-1.7\n1 0 obj\n<< /Type /Cat\xff\xfe\n%%%%EOF\n' >"$R/damaged.pdf"
# Cut short, as a download that stopped: qpdf rebuilds a document with less in it.
head -c $(($(stat -c %s "$D/img2pdf-g4.pdf") * 60 / 100)) "$D/img2pdf-g4.pdf" >"$R/truncated.pdf"

for pdf in "$D"/*.pdf "$R/signed.pdf"; do
    if quiet qpdf --check "$pdf"; then pass; else
        fail "fixture $(basename "$pdf"): qpdf --check"
    fi
done

# --- Helpers -----------------------------------------------------------------------------------
# The images' resolution: 100 dpi for the scanner tools' pages, 72 for the hand-made ones.
dpi_of() {
    case "$(basename "$1")" in tiff2pdf-* | img2pdf-*) echo 100 ;; *) echo 72 ;; esac
}

# Every page of both files rendered alike (poppler, grey, one pixel a sample).
same_renders() {  # before.pdf after.pdf name
    local dpi before after page
    dpi=$(dpi_of "$1")
    rm -rf "$WORK/render" && mkdir -p "$WORK/render"
    pdftoppm -r "$dpi" -gray "$1" "$WORK/render/before"
    pdftoppm -r "$dpi" -gray "$2" "$WORK/render/after"
    before=$(ls "$WORK/render" | grep -c '^before')
    after=$(ls "$WORK/render" | grep -c '^after')
    if [ "$before" -eq 0 ] || [ "$before" -ne "$after" ]; then
        fail "$3: $before pages rendered before, $after after"
        return
    fi
    for page in "$WORK"/render/before-*.pgm; do
        if ! cmp -s "$page" "${page/before-/after-}"; then
            fail "$3: page $(basename "$page" .pgm | sed 's/^before-0*//') renders differently"
            return
        fi
    done
    pass
}

# pdfimages -list rows of the bi-level images: page, width, height, colour, bpc, encoding.
bilevel_images() {
    pdfimages -list "$1" | awk 'NR > 2 && $8 == 1 { print $1, $4, $5, $6, $8, $9 }'
}

# --- Optimize: the proof -----------------------------------------------------------------------
O="$WORK/out"
mkdir -p "$O"
for pdf in "$D"/*.pdf; do
    name=$(basename "$pdf" .pdf)
    out="$O/$name.pdf"
    if ! quiet "$JB2" optimize "$pdf" "$out" -j 2; then
        fail "$name: jb2 optimize failed"
        continue
    fi
    if quiet qpdf --check "$out"; then pass; else fail "$name: qpdf --check of the output"; fi
    same_renders "$pdf" "$out" "$name"

    # The same bi-level images, in the same places; recompressed as JBIG2 (JBIG2 streams, with
    # or without globals, stay JBIG2) but for the decompression bomb (kept).
    before=$(bilevel_images "$pdf" | cut -d' ' -f1-5)
    after=$(bilevel_images "$out" | cut -d' ' -f1-5)
    not_jbig2=$(bilevel_images "$out" | awk '$6 != "jbig2"' | wc -l)
    expected=0
    [ "$name" = flate-bomb ] && expected=1
    if [ -z "$before" ] || [ "$before" != "$after" ]; then
        fail "$name: bi-level images before [$before], after [$after]"
    elif [ "$not_jbig2" -ne "$expected" ]; then
        fail "$name: $not_jbig2 bi-level images are not JBIG2, expected $expected"
    else
        pass
    fi
    case "$name" in
        jbig2 | jbig2-globals | flate-bomb) ;;  # jb2's own coding, recompressed or kept; nothing to gain
        *)
            if [ "$(stat -c %s "$out")" -lt "$(stat -c %s "$pdf")" ]; then pass; else
                fail "$name: the output ($(stat -c %s "$out") bytes) is not smaller than the input"
            fi ;;
    esac
    # With --symbols: the same pages, and never larger than without.
    sym="$WORK/out-symbols/$name.pdf"
    mkdir -p "$WORK/out-symbols"
    if ! quiet "$JB2" optimize --symbols "$pdf" "$sym" -j 2; then
        fail "$name: jb2 optimize --symbols failed"
        continue
    fi
    if quiet qpdf --check "$sym"; then pass; else fail "$name: qpdf --check of the --symbols output"; fi
    same_renders "$pdf" "$sym" "$name --symbols"
    if [ "$(stat -c %s "$sym")" -le "$(stat -c %s "$out")" ]; then pass; else
        fail "$name: --symbols output ($(stat -c %s "$sym") bytes) larger than without ($(stat -c %s "$out"))"
    fi
done

# 8-bit grey of black and white only, a stencil mask, an image two forms deep and one in an
# annotation's appearance: each recompressed as a 1-bit JBIG2 image, the pages the same.
for shape in grey-8-bit stencil-mask annotation-and-nested-form; do
    pdf="$E/$shape.pdf"
    name=$shape
    out="$E/$name-optimized.pdf"
    if ! quiet "$JB2" optimize "$pdf" "$out" -j 2; then
        fail "$name: jb2 optimize failed"
        continue
    fi
    if quiet qpdf --check "$out"; then pass; else fail "$name: qpdf --check of the output"; fi
    same_renders "$pdf" "$out" "$name"
    expected=2
    [ "$name" = stencil-mask ] && expected=1  # the colour image stays
    got=$("$JB2" info "$out" | grep -c '1 bit, .*JBIG2Decode' || true)
    if [ "$got" -eq "$expected" ]; then pass; else
        fail "$name: $got images recompressed as 1-bit JBIG2, expected $expected"
    fi
done

# --max-pixels below the pages' size: every image left alone, unread, and the pages the same.
if quiet "$JB2" optimize "$D/img2pdf-g4.pdf" "$WORK/limited.pdf" --max-pixels 1000; then
    same_renders "$D/img2pdf-g4.pdf" "$WORK/limited.pdf" "--max-pixels 1000"
    if [ "$(bilevel_images "$WORK/limited.pdf" | awk '{ print $6 }')" = ccitt ]; then pass; else
        fail "--max-pixels 1000: an image over the limit was recompressed"
    fi
else
    fail "--max-pixels 1000: jb2 optimize failed"
fi

# --symbols on a document of text pages (three pages of Pillow's bitmap font, as a -O PDF):
# one /JBIG2Globals stream that every image names, each image the pixels it was (poppler),
# smaller than plain optimize and than each page with a dictionary of its own; a one-image
# document (no globals) the same. pdf.js and jb2 decode read both below.
/usr/bin/python3 - "$WORK" <<'PY'
import sys
from PIL import Image, ImageDraw, ImageFont
work = sys.argv[1]
words = ("the quick brown fox jumps over a lazy dog while five boxing wizards jump quickly "
         "and pack my box with five dozen liquor jugs").split()
font = ImageFont.load_default()
for page in range(3):
    image = Image.new("1", (1200, 900), 1)
    draw = ImageDraw.Draw(image)
    for line in range(40):
        first = (page * 40 + line) * 7 % len(words)
        text = " ".join((words * 2)[first:first + 12])
        draw.text((20, 10 + line * 22), text, fill=0, font=font)
    image.save(f"{work}/strip{page + 1}.pbm")
PY
strips=("$WORK/strip1.pbm" "$WORK/strip2.pbm" "$WORK/strip3.pbm")
image_bytes_after() {  # the "image data B -> A bytes" of jb2 optimize's summary: A
    sed -n 's/.*image data [0-9,]* -> \([0-9,]*\) bytes.*/\1/p' "$1" | tr -d ,
}
alone=0
for strip in "${strips[@]}"; do
    name=$(basename "$strip" .pbm)
    quiet "$JB2" encode -O "$strip" "$WORK/$name.pdf"
    "$JB2" optimize --symbols "$WORK/$name.pdf" "$WORK/$name-symbols.pdf" 2>"$WORK/alone.log"
    alone=$((alone + $(image_bytes_after "$WORK/alone.log")))
done
quiet "$JB2" encode -O "${strips[@]}" "$WORK/strips.pdf"
quiet "$JB2" optimize "$WORK/strips.pdf" "$WORK/strips-plain.pdf"
if "$JB2" optimize --symbols -j 3 "$WORK/strips.pdf" "$O/symbols.pdf" 2>"$WORK/symbols.log"; then
    if quiet qpdf --check "$O/symbols.pdf"; then pass; else fail "--symbols: qpdf --check"; fi
    refs=$(qpdf --qdf --object-streams=disable "$O/symbols.pdf" - | grep -ao '/JBIG2Globals [0-9]* 0 R')
    if [ "$(wc -l <<<"$refs")" -eq 3 ] && [ "$(sort -u <<<"$refs" | wc -l)" -eq 1 ]; then pass; else
        fail "--symbols: not one /JBIG2Globals named by the three images: [$refs]"
    fi
    rm -rf "$WORK/sym" && mkdir -p "$WORK/sym"
    pdfimages "$O/symbols.pdf" "$WORK/sym/img"
    for i in 1 2 3; do
        if same_pixels "$WORK/sym/img-00$((i - 1)).pbm" "$WORK/strip$i.pbm" >/dev/null 2>&1; then pass; else
            fail "--symbols: poppler reads image $i into other pixels"
        fi
    done
    shared=$(image_bytes_after "$WORK/symbols.log")
    if [ "$(stat -c %s "$O/symbols.pdf")" -lt "$(stat -c %s "$WORK/strips-plain.pdf")" ] &&
        [ "$shared" -lt "$alone" ]; then
        pass
    else
        fail "--symbols: $shared image bytes with one dictionary, $alone with one each, $(stat -c %s "$O/symbols.pdf") file bytes against $(stat -c %s "$WORK/strips-plain.pdf")"
    fi
else
    fail "--symbols: jb2 optimize failed: $(head -c 300 "$WORK/symbols.log")"
fi
if quiet "$JB2" optimize --symbols "$D/img2pdf-g4.pdf" "$O/symbols-one.pdf"; then
    same_renders "$D/img2pdf-g4.pdf" "$O/symbols-one.pdf" "--symbols, one image"
    if qpdf --qdf --object-streams=disable "$O/symbols-one.pdf" - | grep -aq /JBIG2Globals; then
        fail "--symbols, one image: a /JBIG2Globals stream for one image"
    else
        pass
    fi
else
    fail "--symbols, one image: jb2 optimize failed"
fi

# pdf.js decodes the optimized images into poppler's pixels, page by page.
for out in "$O"/*.pdf "$WORK"/out-symbols/*.pdf; do
    [ -e "$out" ] || continue
    name=$(basename "$out" .pdf)
    rm -rf "$WORK/poppler" && mkdir -p "$WORK/poppler"
    pdfimages -p "$out" "$WORK/poppler/img"
    if quiet node "$INTEROP_DIR/pdfjs_images.mjs" "$out" "$WORK/poppler/img"; then
        pass
    else
        fail "$name: pdf.js decodes the images into other pixels than poppler"
    fi
done

# --- Refusals: exit 1, a message naming the file, no output ------------------------------------
refused() {  # case, then the jb2 optimize arguments after the output
    local pdf="$R/$1.pdf" out="$O/refused-$1.pdf" status=0
    shift
    "$JB2" optimize "$pdf" "$out" "$@" >"$WORK/refusal.log" 2>&1 || status=$?
    if [ "$status" -ne 1 ] || [ -e "$out" ] ||
        ! grep -q "$(basename "$pdf")" "$WORK/refusal.log"; then
        fail "$(basename "$pdf"): exit $status, output $([ -e "$out" ] && echo left || echo none),"\
" message: $(head -c 300 "$WORK/refusal.log")"
    else
        pass
    fi
}
refused encrypted
refused encrypted-no-password
refused signed
refused damaged
refused damaged --force
refused truncated
# Forced, a repaired PDF is written with a warning that says it is damaged.
if "$JB2" optimize "$R/truncated.pdf" "$O/truncated.pdf" --force 2>"$WORK/forced.log" &&
    grep -q "truncated.pdf: damaged PDF" "$WORK/forced.log"; then
    pass
else
    fail "truncated.pdf --force: not written with a warning: $(head -c 300 "$WORK/forced.log")"
fi
# jb2 info and jb2 decode say a damaged file is damaged, with exit status 1.
for command in "info $R/truncated.pdf" "decode $R/truncated.pdf -o $WORK/truncated"; do
    status=0
    # shellcheck disable=SC2086  # the words of the command
    "$JB2" $command >"$WORK/damaged.log" 2>&1 || status=$?
    if [ "$status" -eq 1 ] && grep -q "truncated.pdf: damaged PDF" "$WORK/damaged.log"; then
        pass
    else
        fail "jb2 ${command%% *} truncated.pdf: exit $status, $(head -c 300 "$WORK/damaged.log")"
    fi
done
# Forced, a signed PDF is optimized (and its signature no longer holds).
if quiet "$JB2" optimize "$R/signed.pdf" "$O/signed.pdf" --force; then
    same_renders "$R/signed.pdf" "$O/signed.pdf" "signed --force"
else
    fail "signed.pdf --force: jb2 optimize failed"
fi

# --- info and decode against pdfimages ---------------------------------------------------------
# The images as jb2 lists them: each image XObject once, under the first page that shows it,
# numbered from 1 on that page. pdfimages lists every showing: "page num index width height bpc
# enc object generation" of the first showing of each object.
listed_images() {
    pdfimages -list "$1" | awk 'NR > 2 && !seen[$11 " " $12]++ {
        index_on[$1]++; print $1, $2, index_on[$1], $4, $5, $8, $9, $11, $12 }'
}

# jb2 info: one line per image, in that order: its page, object, size, bits and whether jb2 can
# decode it (here every 1-bit image, the one with JBIG2 globals too).
for pdf in "$D/tiff2pdf-g4.pdf" "$D/mixed.pdf" "$D/shared-and-form.pdf" "$D/jbig2-globals.pdf" \
    "$O/tiff2pdf-g4.pdf"; do
    expected=$(listed_images "$pdf" | awk '{
        decodable = ($6 == 1) ? "decodable" : "not decodable"
        print "page " $1 ", image " $8 " " $9 ": " $4 " x " $5 ", " $6 " bit, " decodable }')
    got=$("$JB2" info "$pdf" 2>&1 | awk '{
        sub(/^[^:]*: /, ""); n = split($0, part, ", "); verdict = ""
        for (i = n; i > 3; i--) if (part[i] ~ /^(not )?decodable/) { verdict = part[i]; break }
        sub(/:.*/, "", verdict); print part[1] ", " part[2] ", " part[3] ", " verdict }' || true)
    if [ "$expected" = "$got" ]; then pass; else
        fail "jb2 info $(basename "$pdf"): expected [$expected], got [$got]"
    fi
done

# jb2 decode writes each JBIG2 image as it shows (1 = dark), and with --all each 1-bit image it
# decodes: what pdfimages extracts.
decode_matches() {  # pdf [--all]
    local pdf=$1 all=${2:-} stem status=0 want=0 page num index bpc enc decoded extracted
    stem=$(basename "$pdf" .pdf)
    rm -rf "$WORK/decoded" "$WORK/poppler" && mkdir -p "$WORK/decoded" "$WORK/poppler"
    "$JB2" decode "$pdf" -o "$WORK/decoded" ${all:+"$all"} >"$WORK/decode.log" 2>&1 || status=$?
    pdfimages -p "$pdf" "$WORK/poppler/img"
    while read -r page num index _ _ bpc enc _; do
        [ "$bpc" = 1 ] && { [ -n "$all" ] || [ "$enc" = jbig2 ]; } || continue
        want=$((want + 1))
        decoded=$(printf '%s/%s-p%04d-i%d.pbm' "$WORK/decoded" "$stem" "$page" "$index")
        extracted=$(printf '%s/img-%03d-%03d.pbm' "$WORK/poppler" "$page" "$num")
        if [ ! -f "$decoded" ] || ! same_pixels "$decoded" "$extracted" >/dev/null 2>&1; then
            echo "$(basename "$decoded"): missing, or other pixels than poppler's" >&2
            return 1
        fi
    done < <(listed_images "$pdf")
    [ "$status" -eq 0 ] && [ "$want" -gt 0 ] && [ "$(ls "$WORK/decoded" | wc -l)" -eq "$want" ]
}
for pdf in "$O/tiff2pdf-g4.pdf" "$O/shared-and-form.pdf" "$O/mask-decode-inverted.pdf" \
    "$O/img2pdf-indexed-colour.pdf" "$D/jbig2.pdf" "$O/symbols.pdf"; do
    if decode_matches "$pdf"; then pass; else
        fail "jb2 decode $(basename "$pdf"): not the images pdfimages extracts"
    fi
done
# Every shape of the inputs, as they were.
for shape in ccitt-black-is-1 ccitt-g3 ccitt-g3-undeclared flate-decode-inverted flate-predictor lzw run-length \
    uncompressed-calgray mask-decode-inverted indexed-reversed img2pdf-indexed-colour \
    shared-and-form; do
    if decode_matches "$D/$shape.pdf" --all; then pass; else
        fail "jb2 decode --all $shape.pdf: not the images pdfimages extracts"
    fi
done
# An image with /JBIG2Globals is read through the page decoder, as poppler reads it.
if decode_matches "$D/jbig2-globals.pdf"; then pass; else
    fail "jb2 decode jbig2-globals.pdf: not the images pdfimages extracts"
fi

finish
