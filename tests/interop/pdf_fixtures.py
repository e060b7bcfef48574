#!/usr/bin/python3
"""Writes the test PDFs that the scanner tools do not make, from a bi-level page, object by object.

  pdf_fixtures.py CASE OUT.pdf PAGE.pbm [JB2.pdf]
  pdf_fixtures.py palette-png OUT.png PAGE.pbm DPI RRGGBB RRGGBB
                                      the page as a 1-bit palette PNG, white and black pixels in
                                      the two colours (for img2pdf, which keeps it Indexed)

Each CASE is one way that PDFs hold bi-level images (see CASES below). The page size is the
image size at 72 dpi, so `pdftoppm -r 72` renders one pixel per image sample. CCITT data comes
from netpbm's pnmtotiff (Group 4, one strip); the JBIG2 case takes the image stream of a PDF that
`jb2 encode` wrote (JB2.pdf). The cross-reference table is written here; the test runs
`qpdf --check` on every file.
"""
import os
import re
import subprocess
import sys
import tempfile
import zlib

from PIL import Image


class Pdf:
    """Objects in order; object 1 is the catalog, 2 the page tree."""

    def __init__(self):
        self.objects = [None, None]
        self.pages = []
        self.catalog_extra = ""

    def add(self, body):
        self.objects.append(body)
        return len(self.objects)

    def stream(self, entries, data):
        return self.add((f"<< {entries} /Length {len(data)} >>\nstream\n".encode()
                         + data + b"\nendstream"))

    def page(self, width, height, xobjects, content, extra=""):
        content_ref = self.stream("", content.encode())
        names = " ".join(f"/{name} {ref} 0 R" for name, ref in xobjects.items())
        ref = self.add(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {width} {height}] "
                       f"/Resources << /XObject << {names} >> >> /Contents {content_ref} 0 R"
                       f"{extra} >>")
        self.pages.append(ref)
        return ref

    def write(self, path):
        self.objects[0] = f"<< /Type /Catalog /Pages 2 0 R{self.catalog_extra} >>"
        kids = " ".join(f"{ref} 0 R" for ref in self.pages)
        self.objects[1] = f"<< /Type /Pages /Kids [{kids}] /Count {len(self.pages)} >>"
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for number, body in enumerate(self.objects, 1):
            offsets.append(len(out))
            body = body if isinstance(body, bytes) else body.encode()
            out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
        xref = len(out)
        out += f"xref\n0 {len(self.objects) + 1}\n0000000000 65535 f \n".encode()
        out += b"".join(f"{offset:010d} 00000 n \n".encode() for offset in offsets)
        out += (f"trailer\n<< /Size {len(self.objects) + 1} /Root 1 0 R >>\n"
                f"startxref\n{xref}\n%%EOF\n").encode()
        with open(path, "wb") as f:
            f.write(out)


def read_page(path):
    """(width, height, packed rows: 1 = black, rows padded to whole bytes)."""
    image = Image.open(path).convert("1")
    # PIL's mode "1" stores 1 = white; PDF DeviceGray reads 1 as white too.
    white_is_1 = image.tobytes()
    return image.width, image.height, white_is_1


def invert(data):
    return bytes(b ^ 0xFF for b in data)


def g4(path, coding=("-g4",)):
    """CCITT data of the page (black pixels coded as black runs), from one TIFF strip that
    pnmtotiff codes with the options `coding` (Group 4 unless told)."""
    height = Image.open(path).height
    with tempfile.TemporaryDirectory() as work:
        tiff = os.path.join(work, "page.tif")
        with open(tiff, "wb") as out:
            subprocess.run(["pnmtotiff", *coding, "-rowsperstrip", str(height), path],
                           stdout=out, stderr=subprocess.DEVNULL, check=True)
        with Image.open(tiff) as image:
            (offset,), (count,) = image.tag_v2[273], image.tag_v2[279]
        with open(tiff, "rb") as f:
            f.seek(offset)
            return f.read(count)


def lzw(data):
    """LZWDecode data with the PDF default EarlyChange 1."""
    out, bits, nbits = bytearray(), 0, 0
    width = 9

    def put(code):
        nonlocal bits, nbits
        bits = (bits << width) | code
        nbits += width
        while nbits >= 8:
            nbits -= 8
            out.append((bits >> nbits) & 0xFF)

    table = {bytes([i]): i for i in range(256)}
    put(256)
    word = b""
    for byte in data:
        grown = word + bytes([byte])
        if grown in table:
            word = grown
            continue
        put(table[word])
        table[grown] = len(table) + 2  # 256 and 257 are the clear and end codes
        word = bytes([byte])
        if len(table) + 2 + 1 > (1 << width):  # early change: widen one code before full
            if width == 12:
                put(256)
                table = {bytes([i]): i for i in range(256)}
                width = 9
            else:
                width += 1
    if word:
        put(table[word])
    put(257)
    if nbits:
        out.append((bits << (8 - nbits)) & 0xFF)
    return bytes(out)


def run_length(data):
    """RunLengthDecode data: runs of 2 to 128 equal bytes, literals of up to 128."""
    out, i = bytearray(), 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 128 and data[i + run] == data[i]:
            run += 1
        if run > 1:
            out += bytes([257 - run, data[i]])
            i += run
            continue
        start = i
        while i < len(data) and i - start < 128 and (
                i + 1 >= len(data) or data[i + 1] != data[i]):
            i += 1
        i = max(i, start + 1)
        out += bytes([i - start - 1]) + data[start:i]
    return bytes(out + b"\x80")


def png_predicted(width, rows):
    """Flate data with the PNG Up predictor on every row (Predictor 15)."""
    row_bytes = (width + 7) // 8
    out, previous = bytearray(), bytes(row_bytes)
    for y in range(len(rows) // row_bytes):
        row = rows[y * row_bytes:(y + 1) * row_bytes]
        out += b"\x02" + bytes((a - b) & 0xFF for a, b in zip(row, previous))
        previous = row
    return zlib.compress(bytes(out))


def image_entries(width, height, rest):
    return f"/Type /XObject /Subtype /Image /Width {width} /Height {height} {rest}"


def one_image_page(pdf, width, height, entries, data, content=None):
    image = pdf.stream(image_entries(width, height, entries), data)
    pdf.page(width, height, {"Im0": image},
             content or f"q {width} 0 0 {height} 0 0 cm /Im0 Do Q")
    return image


def jbig2_stream(path):
    """The JBIG2 image stream of a PDF written by `jb2 encode`."""
    plain = subprocess.run(["qpdf", "--qdf", "--stream-data=preserve", "--object-streams=disable",
                            path, "-"], stdout=subprocess.PIPE, check=True).stdout
    found = re.search(rb"/JBIG2Decode.*?\nstream\n(.*?)\nendstream", plain, re.S)
    if not found:
        sys.exit(f"pdf_fixtures.py: no JBIG2 image in {path}")
    return found.group(1)


def gray(entries):
    return f"/ColorSpace /DeviceGray /BitsPerComponent 1 {entries}"


def case_flate_decode_inverted(pdf, page, _):
    w, h, white = page
    # Samples store 1 = black; /Decode [1 0] paints them black.
    one_image_page(pdf, w, h, gray("/Decode [1 0] /Filter /FlateDecode"),
                   zlib.compress(invert(white)))


def case_flate_predictor(pdf, page, _):
    w, h, white = page
    one_image_page(pdf, w, h, gray(f"/Filter /FlateDecode /DecodeParms << /Predictor 15 "
                                   f"/Colors 1 /BitsPerComponent 1 /Columns {w} >>"),
                   png_predicted(w, white))


def case_lzw(pdf, page, _):
    w, h, white = page
    one_image_page(pdf, w, h, gray("/Filter /LZWDecode"), lzw(white))


def case_flate_bomb(pdf, page, _):
    w, h, white = page
    # The image's rows, then 64 MiB more: readers stop at the declared size, jb2 must refuse it
    # (and keep the image) rather than inflate it all.
    one_image_page(pdf, w, h, gray("/Filter /FlateDecode"),
                   zlib.compress(white + bytes(64 << 20), 9))


def case_run_length(pdf, page, _):
    w, h, white = page
    one_image_page(pdf, w, h, gray("/Filter /RunLengthDecode"), run_length(white))


def case_uncompressed_calgray(pdf, page, _):
    w, h, white = page
    one_image_page(pdf, w, h, "/ColorSpace [/CalGray << /WhitePoint [0.9505 1 1.089] "
                   "/Gamma 2.2 >>] /BitsPerComponent 1", white)


def case_ccitt_black_is_1(pdf, page, path):
    w, h, _ = page
    # Black runs decode as 1 samples: white in DeviceGray, so the page renders as a negative.
    one_image_page(pdf, w, h, gray(f"/Filter /CCITTFaxDecode /DecodeParms << /K -1 "
                                   f"/Columns {w} /Rows {h} /BlackIs1 true >>"), g4(path))


def case_ccitt_g3(pdf, page, path):
    w, h, _ = page
    # As fax software writes it: Group 3, each row after an EOL code, one page 1-D and one
    # mixed 1-D and 2-D (each EOL then says which follows).
    for k, coding in ((0, ("-g3",)), (4, ("-g3", "-2d"))):
        one_image_page(pdf, w, h, gray(f"/Filter /CCITTFaxDecode /DecodeParms << /K {k} "
                                       f"/Columns {w} /Rows {h} /EndOfLine true >>"),
                       g4(path, coding))


def case_ccitt_g3_undeclared(pdf, page, path):
    w, h, _ = page
    # Group 3 data with end-of-line codes that the parameters do not declare (no /EndOfLine,
    # no /EncodedByteAlign): 1-D, 2-D, and 1-D with each code padded to end on a byte.
    for k, coding in ((0, ("-g3",)), (4, ("-g3", "-2d")), (0, ("-g3", "-fill"))):
        one_image_page(pdf, w, h, gray(f"/Filter /CCITTFaxDecode /DecodeParms << /K {k} "
                                       f"/Columns {w} /Rows {h} >>"), g4(path, coding))


def case_mask_decode_inverted(pdf, page, _):
    w, h, white = page
    # An image mask paints its 1 samples under /Decode [1 0]: the black pixels, in dark blue,
    # over an orange background.
    one_image_page(pdf, w, h, "/ImageMask true /Decode [1 0] /Filter /FlateDecode",
                   zlib.compress(invert(white)),
                   f"1 0.6 0.2 rg 0 0 {w} {h} re f 0.1 0.2 0.6 rg "
                   f"q {w} 0 0 {h} 0 0 cm /Im0 Do Q")


def case_indexed_reversed(pdf, page, _):
    w, h, white = page
    # Index 0 is white and 1 black, the opposite of DeviceGray.
    one_image_page(pdf, w, h, "/ColorSpace [/Indexed /DeviceGray 1 <ff00>] /BitsPerComponent 1 "
                   "/Filter /FlateDecode", zlib.compress(invert(white)))


def case_mixed(pdf, page, path):
    w, h, _ = page
    bilevel = pdf.stream(image_entries(w, h, gray(
        f"/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns {w} /Rows {h} >>")), g4(path))
    # A colour gradient beside the text, in the top left quarter.
    cw, ch = 48, 32
    rgb = bytes(v for y in range(ch) for x in range(cw) for v in (x * 5, y * 7, 200 - x * 3))
    colour = pdf.stream(image_entries(cw, ch, "/ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                      "/Filter /FlateDecode"), zlib.compress(rgb))
    pdf.page(w, h, {"Im0": bilevel, "Im1": colour},
             f"q {w} 0 0 {h} 0 0 cm /Im0 Do Q q {w // 2} 0 0 {h // 2} 0 {h // 2} cm /Im1 Do Q")


def case_shared_and_form(pdf, page, path):
    w, h, white = page
    # One image on two pages, and a second one inside a form XObject.
    shared = one_image_page(pdf, w, h, gray("/Filter /FlateDecode"), zlib.compress(white))
    pdf.page(w, h, {"Im0": shared}, f"q 1 0 0 -1 0 {h} cm {w} 0 0 {h} 0 0 cm /Im0 Do Q")
    inner = pdf.stream(image_entries(w, h, gray(
        f"/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns {w} /Rows {h} >>")), g4(path))
    form = pdf.stream(f"/Type /XObject /Subtype /Form /BBox [0 0 {w} {h}] "
                      f"/Resources << /XObject << /Im0 {inner} 0 R >> >>",
                      f"q {w} 0 0 {h} 0 0 cm /Im0 Do Q".encode())
    pdf.page(w, h, {"Fm0": form}, "/Fm0 Do")


def case_jbig2_globals(pdf, page, _, jb2_pdf=None):
    w, h, _ = page
    # The image names a globals stream (here empty): jb2 reads it through the page decoder.
    globals_ref = pdf.stream("", b"")
    one_image_page(pdf, w, h, gray(f"/Filter /JBIG2Decode /DecodeParms << /JBIG2Globals "
                                   f"{globals_ref} 0 R >>"), jbig2_stream(jb2_pdf))


def case_signed(pdf, page, path):
    w, h, _ = page
    one_image_page(pdf, w, h, gray(f"/Filter /CCITTFaxDecode /DecodeParms << /K -1 "
                                   f"/Columns {w} /Rows {h} >>"), g4(path))
    signature = pdf.add("<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
                        f"/ByteRange [0 0 0 0] /Contents <{'00' * 64}> /M (D:20240101000000Z) >>")
    field = pdf.add(f"<< /FT /Sig /T (Signature1) /V {signature} 0 R /Type /Annot "
                    f"/Subtype /Widget /Rect [0 0 0 0] /F 132 /P {pdf.pages[0]} 0 R >>")
    # The page takes the widget; rewrite its dictionary with /Annots.
    page_index = pdf.pages[0] - 1
    pdf.objects[page_index] = pdf.objects[page_index][:-2] + f"/Annots [{field} 0 R] >>"
    pdf.catalog_extra = f" /AcroForm << /Fields [{field} 0 R] /SigFlags 3 >>"


def eight_bit(packed, width):
    """Packed 1-bit rows as 8-bit samples: 0 for a 0 bit, 255 for a 1 bit."""
    row_bytes = (width + 7) // 8
    out = bytearray()
    for y in range(len(packed) // row_bytes):
        row = packed[y * row_bytes:(y + 1) * row_bytes]
        out += bytes(255 if row[x // 8] & (0x80 >> (x % 8)) else 0 for x in range(width))
    return bytes(out)


def case_grey_8_bit(pdf, page, _):
    w, h, white = page
    # Black and white as 8-bit grey, as ImageMagick writes a bi-level page: plain, and with
    # /Decode [1 0] over the inverted samples.
    samples = eight_bit(white, w)
    one_image_page(pdf, w, h, "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                   zlib.compress(samples))
    one_image_page(pdf, w, h, "/ColorSpace /DeviceGray /BitsPerComponent 8 /Decode [1 0] "
                   "/Filter /FlateDecode", zlib.compress(bytes(255 - v for v in samples)))


def case_stencil_mask(pdf, page, _):
    w, h, white = page
    # A dark red image shown through a stencil mask (/Mask as an image mask): 1 samples are
    # masked out, so the black pixels (0 in `white`) show red, over a yellow background.
    mask = pdf.stream(image_entries(w, h, "/ImageMask true /Filter /FlateDecode"),
                      zlib.compress(white))
    one_image_page(pdf, w, h, f"/ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask {mask} 0 R "
                   "/Filter /FlateDecode", zlib.compress(bytes([150, 20, 20]) * (w * h)),
                   f"1 1 0.3 rg 0 0 {w} {h} re f q {w} 0 0 {h} 0 0 cm /Im0 Do Q")


def case_annotation_and_nested_form(pdf, page, path):
    w, h, white = page
    # An image two forms deep, and one in an annotation's appearance (a stamp over the page).
    inner = pdf.stream(image_entries(w, h, gray(
        f"/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns {w} /Rows {h} >>")), g4(path))
    form = pdf.stream(f"/Type /XObject /Subtype /Form /BBox [0 0 {w} {h}] "
                      f"/Resources << /XObject << /Im0 {inner} 0 R >> >>",
                      f"q {w} 0 0 {h} 0 0 cm /Im0 Do Q".encode())
    outer = pdf.stream(f"/Type /XObject /Subtype /Form /BBox [0 0 {w} {h}] "
                       f"/Resources << /XObject << /Fm1 {form} 0 R >> >>", b"/Fm1 Do")
    stamp = pdf.stream(image_entries(w, h, "/ImageMask true /Filter /FlateDecode"),
                       zlib.compress(white))
    appearance = pdf.stream(f"/Type /XObject /Subtype /Form /BBox [0 0 {w} {h}] "
                            f"/Resources << /XObject << /Im0 {stamp} 0 R >> >>",
                            f"0.8 0 0 rg q {w} 0 0 {h} 0 0 cm /Im0 Do Q".encode())
    annotation = pdf.add(f"<< /Type /Annot /Subtype /Stamp /Rect [0 0 {w} {h}] /F 4 "
                         f"/AP << /N {appearance} 0 R >> >>")
    pdf.page(w, h, {"Fm0": outer}, "/Fm0 Do", f" /Annots [{annotation} 0 R]")


CASES = {
    "grey-8-bit": case_grey_8_bit,
    "stencil-mask": case_stencil_mask,
    "annotation-and-nested-form": case_annotation_and_nested_form,
    "flate-decode-inverted": case_flate_decode_inverted,
    "flate-predictor": case_flate_predictor,
    "lzw": case_lzw,
    "run-length": case_run_length,
    "flate-bomb": case_flate_bomb,
    "uncompressed-calgray": case_uncompressed_calgray,
    "ccitt-black-is-1": case_ccitt_black_is_1,
    "ccitt-g3": case_ccitt_g3,
    "ccitt-g3-undeclared": case_ccitt_g3_undeclared,
    "mask-decode-inverted": case_mask_decode_inverted,
    "indexed-reversed": case_indexed_reversed,
    "mixed": case_mixed,
    "shared-and-form": case_shared_and_form,
    "jbig2-globals": case_jbig2_globals,
    "signed": case_signed,
}


def palette_png(out, path, dpi, white, black):
    page = Image.open(path).convert("1")
    indices = page.point(lambda v: 0 if v else 1, "L").convert("P")
    indices.putpalette(bytes.fromhex(white) + bytes.fromhex(black))
    indices.save(out, bits=1, dpi=(int(dpi), int(dpi)))


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "palette-png":
        palette_png(*sys.argv[2:])
        return
    if len(sys.argv) < 4 or sys.argv[1] not in CASES:
        sys.exit(f"usage: pdf_fixtures.py {{{'|'.join(CASES)}}} OUT.pdf PAGE.pbm [JB2.pdf]")
    case, out, path = sys.argv[1:4]
    pdf = Pdf()
    args = (pdf, read_page(path), path)
    if case == "jbig2-globals":
        CASES[case](*args, jb2_pdf=sys.argv[4])
    else:
        CASES[case](*args)
    pdf.write(out)


if __name__ == "__main__":
    main()
