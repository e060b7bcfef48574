#!/usr/bin/env python3
"""Builds the benchmark's generated images as PBM (P4) files.

  make_images.py page600 SOURCE.pbm OUT.pbm   scales a 200-dpi page by 3 in each direction
                                              (each pixel a 3 x 3 block, edges of the three
                                              rows moved by a pixel): a 600-dpi page
  make_images.py dither WIDTH HEIGHT OUT.pbm  Floyd-Steinberg dithering of a synthetic grey
                                              picture (gradients, rings and soft shapes)

Both are deterministic, so every run of the benchmark codes the same pixels.
"""
import math
import sys


def read_pbm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while data[pos:pos + 1] not in (b"\n", b""):
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1  # the single whitespace byte after the height
    if fields[0] != b"P4":
        raise SystemExit(f"{path}: not a P4 file")
    width, height = int(fields[1]), int(fields[2])
    stride = (width + 7) // 8
    rows = [data[pos + y * stride:pos + (y + 1) * stride] for y in range(height)]
    return width, height, rows


def write_pbm(path, width, height, rows):
    with open(path, "wb") as f:
        f.write(b"P4\n%d %d\n" % (width, height))
        for row in rows:
            f.write(row)


def page600(source, out):
    width, height, rows = read_pbm(source)
    # Each source byte becomes three bytes: every bit repeated three times.
    triple = []
    for value in range(256):
        bits = 0
        for i in range(8):
            bit = (value >> (7 - i)) & 1
            bits = (bits << 3) | (bit * 7)
        triple.append(bits.to_bytes(3, "big"))
    new_width = width * 3
    stride = (new_width + 7) // 8
    pad = stride * 8 - new_width
    keep = ((1 << new_width) - 1) << pad  # the pixels, not the padding bits
    scaled = []
    for row in rows:
        wide = int.from_bytes(b"".join(triple[b] for b in row)[:stride], "big") & keep
        # Three output rows per source row, the edges moved by a pixel from one to the next
        # (as in a scan, where neighbouring rows seldom agree exactly): only white rows and
        # flat areas repeat, so typical prediction skips no more than it would on a real page.
        for variant in (wide, wide | (wide >> 1), wide | (wide << 1)):
            scaled.append((variant & keep).to_bytes(stride, "big"))
    write_pbm(out, new_width, height * 3, scaled)


def grey(x, y, width, height):
    """A photo-like grey level from 0 (black) to 1 (white)."""
    u, v = x / width, y / height
    level = 0.5 + 0.35 * math.sin(3.1 * u + 1.7 * v)
    level += 0.15 * math.cos(40.0 * math.hypot(u - 0.3, v - 0.4))
    for cx, cy, r, depth in ((0.7, 0.3, 0.18, -0.45), (0.35, 0.75, 0.22, 0.35),
                             (0.8, 0.8, 0.1, -0.3)):
        d = math.hypot(u - cx, v - cy) / r
        if d < 1.0:
            level += depth * (1.0 - d * d)
    return min(1.0, max(0.0, level))


def dither(width, height, out):
    stride = (width + 7) // 8
    # Floyd-Steinberg error diffusion, one row of carried error at a time.
    below = [0.0] * (width + 2)
    rows = []
    for y in range(height):
        current = [grey(x, y, width, height) + below[x + 1] for x in range(width)]
        below = [0.0] * (width + 2)
        row = bytearray(stride)
        for x in range(width):
            value = current[x]
            black = value < 0.5
            error = value - (0.0 if black else 1.0)
            if black:
                row[x >> 3] |= 0x80 >> (x & 7)
            if x + 1 < width:
                current[x + 1] += error * 7 / 16
            below[x] += error * 3 / 16
            below[x + 1] += error * 5 / 16
            below[x + 2] += error * 1 / 16
        rows.append(bytes(row))
    write_pbm(out, width, height, rows)


def main(argv):
    if len(argv) == 4 and argv[1] == "page600":
        page600(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "dither":
        dither(int(argv[2]), int(argv[3]), argv[4])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
