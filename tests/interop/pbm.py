#!/usr/bin/env python3
"""PBM helpers for the interop tests.

  pbm.py make OUT.pbm WIDTH HEIGHT SEED   write a deterministic test page (P4)
  pbm.py same A.pbm B.pbm                 exit 0 when both hold the same pixels, else 1
                                          (2 when a file cannot be read)

Pixels are compared, not bytes: P1 and P4 files of the same image are the same, and the padding
bits at the end of P4 rows are ignored.
"""
import random
import sys


class PbmError(Exception):
    pass


def pack_row(bits):
    packed = bytearray((len(bits) + 7) // 8)
    for x, v in enumerate(bits):
        if v:
            packed[x >> 3] |= 0x80 >> (x & 7)
    return bytes(packed)


def read_pbm(path):
    """Returns (width, height, rows); each row is packed 8 pixels a byte, leftmost pixel in the
    top bit, 1 = black, and the padding bits of the last byte cleared."""
    with open(path, "rb") as f:
        data = f.read()
    at = 0

    def token():
        nonlocal at
        while True:
            while at < len(data) and data[at] in b" \t\r\n\v\f":
                at += 1
            if at < len(data) and data[at] == ord("#"):
                while at < len(data) and data[at] != ord("\n"):
                    at += 1
                continue
            break
        start = at
        while at < len(data) and data[at] not in b" \t\r\n\v\f#":
            at += 1
        return data[start:at]

    magic = token()
    if magic not in (b"P1", b"P4"):
        raise PbmError(f"{path}: not a PBM file")
    try:
        width, height = int(token()), int(token())
    except ValueError:
        raise PbmError(f"{path}: bad PBM size") from None
    row_bytes = (width + 7) // 8
    rows = []
    if magic == b"P4":
        at += 1
        if len(data) - at < row_bytes * height:
            raise PbmError(f"{path}: PBM data cut short")
        mask = (0xFF << ((8 - width % 8) % 8)) & 0xFF
        for y in range(height):
            row = bytearray(data[at + y * row_bytes : at + (y + 1) * row_bytes])
            if row_bytes:
                row[-1] &= mask
            rows.append(bytes(row))
    else:
        bits = [c - 0x30 for c in data[at:] if c in b"01"]
        if len(bits) < width * height:
            raise PbmError(f"{path}: PBM data cut short")
        rows = [pack_row(bits[y * width : (y + 1) * width]) for y in range(height)]
    return width, height, rows


def pixel(row, x):
    return (row[x >> 3] >> (7 - (x & 7))) & 1


def write_pbm(path, width, rows):
    out = bytearray(f"P4\n{width} {len(rows)}\n".encode())
    for row in rows:
        out += pack_row(row)
    with open(path, "wb") as f:
        f.write(out)


def make_page(width, height, seed):
    """A page with what coders meet on real pages: solid runs, edges, thin lines, text-like
    blobs, a patch of noise and a dithered ramp, clipped to any size."""
    rnd = random.Random(seed)
    page = [bytearray(width) for _ in range(height)]

    def fill(x0, y0, x1, y1, value=1):
        for y in range(max(0, y0), min(height, y1)):
            for x in range(max(0, x0), min(width, x1)):
                page[y][x] = value

    for _ in range(max(1, width * height // 400)):
        x, y = rnd.randrange(width), rnd.randrange(height)
        fill(x, y, x + rnd.randint(1, 6), y + rnd.randint(1, 9))
    if height > 4:
        fill(0, height // 3, width, height // 3 + 1)
    if width > 4:
        fill(width // 2, 0, width // 2 + 2, height)
    # Noise in the lower left quarter, an ordered-dither ramp in the lower right.
    for y in range(height // 2, height):
        for x in range(width):
            if x < width // 4:
                page[y][x] = rnd.getrandbits(1)
            elif x > 3 * width // 4:
                level = (x - 3 * width // 4) * 16 // max(1, width // 4)
                page[y][x] = 1 if ((x * 5 + y * 3) % 16) < level else 0
    # The corners are black so that a flipped or shifted image shows.
    for x, y in ((0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1)):
        page[y][x] = 1
    return [bytes(r) for r in page]


def main(argv):
    if len(argv) == 6 and argv[1] == "make":
        width, height, seed = int(argv[3]), int(argv[4]), int(argv[5])
        write_pbm(argv[2], width, make_page(width, height, seed) if width and height else
                  [bytes(width)] * height)
        return 0
    if len(argv) == 4 and argv[1] == "same":
        try:
            a, b = read_pbm(argv[2]), read_pbm(argv[3])
        except (OSError, PbmError) as e:
            print(f"pbm.py: {e}", file=sys.stderr)
            return 2
        if a[:2] != b[:2]:
            print(f"size {a[0]}x{a[1]} against {b[0]}x{b[1]}", file=sys.stderr)
            return 1
        differ = 0
        for y, (ra, rb) in enumerate(zip(a[2], b[2])):
            if ra != rb:
                for x in range(a[0]):
                    pa, pb = pixel(ra, x), pixel(rb, x)
                    if pa != pb:
                        if differ < 5:
                            print(f"pixel ({x}, {y}): {pa} against {pb}", file=sys.stderr)
                        differ += 1
        if differ:
            print(f"{differ} of {a[0] * a[1]} pixels differ", file=sys.stderr)
            return 1
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
