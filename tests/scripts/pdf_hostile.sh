#!/usr/bin/env bash
# `jb2 optimize` on scanner-tool PDFs changed the way hostile or damaged files are: an img2pdf
# page (Flate with the PNG predictor) edited through qpdf's QDF form (qpdf --qdf, then fix-qdf
# for the offsets and lengths). Where PDF readers may read the image otherwise than qpdf does
# (/DP for /DecodeParms, a one-filter array beside the parameter dictionary, Flate data failing
# their checksum) the image is kept as it is, exit 0 (nothing is lost) with a summary that says
# why in plain words, and poppler shows the same page before and after;
# a trailer naming an /Encrypt that does not exist and a certification signature reachable only
# from /Perms are refused with no output.
#
#   bash pdf_hostile.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool qpdf
need_tool fix-qdf qpdf
need_tool img2pdf
need_tool pdftoppm poppler-utils
need_tool python3

make_page page 400 300 3
quiet "$JB2" encode "$WORK/page.pbm" "$WORK/page.jb2"
quiet "$JB2" decode "$WORK/page.jb2" "$WORK/page.png"
quiet img2pdf -o "$WORK/img2pdf.pdf" "$WORK/page.png"
quiet qpdf --qdf --stream-data=preserve --object-streams=disable "$WORK/img2pdf.pdf" \
    "$WORK/qdf.pdf"

# variant NAME PYTHON-EXPRESSION: the QDF file's bytes `d` changed by the expression, fixed up.
variant() {
    local name=$1 change=$2
    python3 - "$WORK/qdf.pdf" "$WORK/$name-qdf.pdf" "$change" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
changed = eval(sys.argv[3], {"d": d})
assert changed != d, "the change did not apply"
open(sys.argv[2], "wb").write(changed)
PY
    fix-qdf <"$WORK/$name-qdf.pdf" >"$WORK/$name.pdf"
}

# The last byte of the image stream's data (the end of zlib's checksum), flipped.
flip_checksum='(lambda s, e: d[:e - 1] + bytes([d[e - 1] ^ 1]) + d[e:])(
    d.index(b"stream\n", d.index(b"/Subtype /Image")), d.index(b"\nendstream",
    d.index(b"/Subtype /Image")))'
variant dp 'd.replace(b"/DecodeParms <<", b"/DP <<")'
variant filter-array 'd.replace(b"/Filter /FlateDecode", b"/Filter [ /FlateDecode ]")'
variant bad-checksum "$flip_checksum"
variant encrypt-missing 'd.replace(b"/Root 1 0 R", b"/Root 1 0 R\n  /Encrypt 99 0 R")'
variant docmdp 'd.replace(b"/Type /Catalog", b"/Type /Catalog\n  /Perms << /DocMDP << /Type /Sig /Filter /Adobe.PPKLite >> >>")'

render() { pdftoppm -r 72 -gray "$1" "$2" && cat "$2"*.pgm; }

# The tool's own file is recompressed; each edited one keeps its image and its look.
check_kept() {
    local name=$1 reason=$2 in="$WORK/$1.pdf" out="$WORK/$1-out.pdf" status=0
    "$JB2" optimize "$in" "$out" >"$WORK/$name.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ] || ! grep -q "kept: .*$reason" "$WORK/$name.log"; then
        fail "$name: exit $status, not kept for '$reason': $(cat "$WORK/$name.log")"
    elif ! grep -q "^jb2 optimize: .*: 1 image, 0 recompressed, 1 kept as it was: 1 [a-z0-9 ]* (first: page 1, image [0-9]* 0: .*$reason.*); image data" "$WORK/$name.log"; then
        fail "$name: the summary does not say plainly why the image was kept: $(cat "$WORK/$name.log")"
    elif "$JB2" info "$out" | grep -q JBIG2Decode; then
        fail "$name: the image was recompressed"
    elif ! cmp -s <(render "$in" "$WORK/$name-a") <(render "$out" "$WORK/$name-b"); then
        fail "$name: poppler shows the page differently after jb2 optimize"
    else
        pass
    fi
}

if quiet "$JB2" optimize "$WORK/img2pdf.pdf" "$WORK/img2pdf-out.pdf" &&
    "$JB2" info "$WORK/img2pdf-out.pdf" | grep -q JBIG2Decode &&
    cmp -s <(render "$WORK/img2pdf.pdf" "$WORK/o-a") <(render "$WORK/img2pdf-out.pdf" "$WORK/o-b"); then
    pass
else
    fail "img2pdf.pdf: not recompressed, or shown differently"
fi
check_kept dp "/DP"
check_kept filter-array "/DecodeParms is a dictionary beside a /Filter array"
check_kept bad-checksum "incorrect data check"

# refused NAME TEXT [OPTIONS]: exit 1, the text in the message, no output.
refused() {
    local name=$1 text=$2 status=0
    shift 2
    "$JB2" optimize "$@" "$WORK/$name.pdf" "$WORK/$name-out.pdf" >"$WORK/$name.log" 2>&1 ||
        status=$?
    if [ "$status" -eq 1 ] && grep -qF "$text" "$WORK/$name.log" &&
        [ ! -e "$WORK/$name-out.pdf" ]; then
        pass
    else
        fail "$name: exit $status, expected a refusal naming '$text': $(cat "$WORK/$name.log")"
    fi
}
refused encrypt-missing "/Encrypt"
refused docmdp "digital signature"
if quiet "$JB2" optimize --force "$WORK/docmdp.pdf" "$WORK/docmdp-out.pdf"; then pass; else
    fail "docmdp: --force did not rewrite it"
fi

finish
