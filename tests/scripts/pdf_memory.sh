#!/usr/bin/env bash
# What qpdf holds whole to read a PDF is bounded by the run's memory budget for jb2 info,
# jb2 decode and jb2 optimize alike: a 430-byte file whose cross-reference stream declares
# predictor rows of 2^31 bytes, and an object stream (holding the page tree) whose Flate data
# expand to 320 MiB, are refused with a message naming the file, the budget and --memory, under
# an address-space limit far below what qpdf would take for them (1.6 GB and some 1 GB).
#
#   bash pdf_memory.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3

python3 - "$WORK" <<'PY'
import sys, zlib

def write(path, xref_extra=b"", objstm_bytes=0):
    """An empty page tree (object 2) in an object stream (4), a cross-reference stream (3)."""
    pdf = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    def place(data):
        at = len(pdf)
        pdf.extend(data)
        return at
    def stream(number, extra, data):
        return (b"%d 0 obj\n<< %s /Length %d /Filter /FlateDecode >>\nstream\n"
                % (number, extra, len(data)) + data + b"\nendstream\nendobj\n")
    catalog = place(b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n")
    packer = zlib.compressobj(9)
    data = packer.compress(b"2 0 << /Type /Pages /Kids [] /Count 0 /Note (")
    for _ in range(objstm_bytes >> 20):
        data += packer.compress(b"a" * (1 << 20))
    data += packer.compress(b") >>") + packer.flush()
    objstm = place(stream(4, b"/Type /ObjStm /N 1 /First 4", data))
    xref = len(pdf)
    entries = b"".join(bytes([kind]) + field.to_bytes(4, "big") + last.to_bytes(2, "big")
                       for kind, field, last in ((0, 0, 0xFFFF), (1, catalog, 0), (2, 4, 0),
                                                 (1, xref, 0), (1, objstm, 0)))
    place(stream(3, b"/Type /XRef /Size 5 /W [1 4 2] /Root 1 0 R " + xref_extra,
                 zlib.compress(entries)))
    pdf.extend(b"startxref\n%d\n%%%%EOF\n" % xref)
    open(path, "wb").write(pdf)

work = sys.argv[1]
write(work + "/columns.pdf", b"/DecodeParms << /Predictor 12 /Columns 4294967295 >>")
write(work + "/objstm.pdf", objstm_bytes=320 << 20)
write(work + "/plain.pdf")
PY

# A sanitizer build reserves terabytes of shadow memory at start, which no such limit allows:
# there the runs go without it.
limit=(bash -c 'ulimit -v 250000; exec "$@"' _)
if grep -Eq '^JB2_SANITIZE:[A-Z]*=.+' "$1/CMakeCache.txt" 2>/dev/null; then
    limit=()
fi

# refused NAME TEXT BUDGET-MIB COMMAND...: exit 1, a message naming the file, TEXT and the
# budget, no output.
refused() {
    local name=$1 text=$2 budget=$3 status=0
    shift 3
    rm -rf "$WORK/out"
    "${limit[@]}" "$@" >"$WORK/run.log" 2>&1 || status=$?
    if [ "$status" -eq 1 ] && grep -qF "$WORK/$name.pdf: $text" "$WORK/run.log" &&
        grep -qF "memory budget of $budget MiB: refused as a possible decompression bomb; raise it with --memory MIB" "$WORK/run.log" &&
        ! find "$WORK/out" -type f 2>/dev/null | grep -q .; then
        pass
    else
        fail "$name: $*: exit $status: $(head -c 400 "$WORK/run.log")"
    fi
}

columns="the cross-reference stream at offset"
objstm="object stream 4: its data and the objects parsed from them exceed"
for command in info "decode -o $WORK/out" "optimize -o $WORK/out"; do
    # shellcheck disable=SC2086
    refused columns "$columns" 1024 "$JB2" $command "$WORK/columns.pdf"
    # shellcheck disable=SC2086
    refused objstm "$objstm" 256 "$JB2" $command --memory 256 "$WORK/objstm.pdf"
done
# The same document without the bomb reads under the same limit.
if quiet "${limit[@]}" "$JB2" info "$WORK/plain.pdf"; then pass; else
    fail "plain.pdf: refused"
fi

finish
