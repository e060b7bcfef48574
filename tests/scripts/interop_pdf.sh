#!/usr/bin/env bash
# PDFs written by `jb2 encode IN OUT.pdf` (TPGDON off) against independent readers: qpdf checks
# the file, and poppler (pdfimages) and pdf.js (pdfjs-dist 4) must decode exactly the source
# pixels, for every template, on the conformance page and on small pages of awkward widths.
#
#   bash interop_pdf.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3
need_tool qpdf
need_tool pdfimages poppler-utils
need_tool node nodejs
need_tool npm

# pdf.js comes from the npm registry, as pinned (with checksums) by tests/interop/package-lock.json.
if [ ! -f "$INTEROP_DIR/node_modules/pdfjs-dist/package.json" ]; then
    echo "Installing pdfjs-dist into $INTEROP_DIR/node_modules"
    (cd "$INTEROP_DIR" && npm ci --omit=optional --no-audit --no-fund --loglevel=error) ||
        skip_or_fail "pdfjs-dist cannot be installed (npm ci in tests/interop failed)"
fi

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
        rm -f "$WORK"/poppler-*
        if quiet pdfimages "$pdf" "$WORK/poppler" && [ -f "$WORK/poppler-000.pbm" ] &&
            quiet same_pixels "$WORK/poppler-000.pbm" "$src"; then
            pass
        else
            fail "$case: poppler's pixels differ from the source"
        fi

        if quiet node "$INTEROP_DIR/pdfjs_pixels.mjs" "$pdf" "$src"; then
            pass
        else
            fail "$case: pdf.js's pixels differ from the source"
        fi
    done
done

finish
