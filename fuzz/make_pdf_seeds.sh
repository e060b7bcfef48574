#!/usr/bin/env bash
# Writes the seeds of pdf_images_fuzzer: small PDFs, one for each way the tests' PDFs hold a
# bi-level image (tiff2pdf, img2pdf and tests/interop/pdf_fixtures.py), on a 97 x 41 cut of
# CCITT page 1 so that each input decodes quickly. Needs libtiff-tools, img2pdf, netpbm,
# jbigkit-bin, jbigkit-testdata and a jb2 build.
#
#   bash fuzz/make_pdf_seeds.sh BUILD_DIR OUT_DIR     (e.g. build/ci tests/data/fuzz-seeds/pdf)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR OUT_DIR}
out=${2:?usage: $0 BUILD_DIR OUT_DIR}
fixtures="$(dirname "$0")/../tests/interop/pdf_fixtures.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

jbgtopbm /usr/share/jbigkit-testdata/ccitt1.jbg "$work/page.pbm"
pnmcut -left 400 -top 420 -width 97 -height 41 "$work/page.pbm" >"$work/cut.pbm"
mkdir -p "$out"
# As the scanner tools write them.
pnmtotiff -g4 -rowsperstrip 41 "$work/cut.pbm" >"$work/cut.tif" 2>/dev/null
tiff2pdf -o "$out/tiff2pdf-g4.pdf" "$work/cut.tif"
/usr/bin/python3 "$fixtures" palette-png "$work/cut.png" "$work/cut.pbm" 100 f0e8c8 1a2050
img2pdf -o "$out/img2pdf-indexed.pdf" "$work/cut.png"
# The shapes they do not write.
"$build/cli/jb2" encode "$work/cut.pbm" "$out/jbig2.pdf" --quiet
for shape in flate-decode-inverted flate-predictor lzw run-length uncompressed-calgray \
    ccitt-black-is-1 ccitt-g3 mask-decode-inverted indexed-reversed mixed shared-and-form \
    signed; do
    /usr/bin/python3 "$fixtures" "$shape" "$out/$shape.pdf" "$work/cut.pbm"
done
/usr/bin/python3 "$fixtures" jbig2-globals "$out/jbig2-globals.pdf" "$work/cut.pbm" "$out/jbig2.pdf"
ls -l "$out"
