#!/usr/bin/env python3
"""Writes the hand-built streams of this folder (run from here). Fuzzer findings are added
beside them as found, with the test in tests/corruption_test.cpp (RegressionFiles)."""
import struct


def seg(number, seg_type, length, page=1):
    return struct.pack(">IBBBI", number, seg_type, 0, page, length)


HEADER = bytes([0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 1, 0, 0, 0, 1])
END = seg(3, 49, 0) + seg(4, 51, 0)


def page(width, height, flags=0x41, striping=0):
    return seg(1, 48, 19) + struct.pack(">IIIIBH", width, height, 300, 300, flags, striping)


def region(width, height, coded, flags=0x02, at=(2, -1), length=None, seg_type=38, number=2,
           page_number=1):
    header = 26 if ((flags >> 1) & 3) == 0 else 20
    data_length = header + len(coded) if length is None else length
    return (seg(number, seg_type, data_length, page_number) +
            struct.pack(">IIIIBB", width, height, 0, 0, 0, flags) +
            struct.pack("%db" % len(at), *at) + coded)


FILES = {
    # Type 39, unknown length, and the file ends before any 0xFF 0xAC.
    "unknown-length-without-end-sequence":
        HEADER + page(16, 4) + region(16, 4, bytes([0x55, 0x12, 0x80, 0x7F]), seg_type=39,
                                      length=0xFFFFFFFF),
    # Type 39 with its end sequence and row count.
    "unknown-length-with-end-sequence":
        HEADER + page(16, 4) + region(16, 4, bytes([0x55, 0x12, 0xFF, 0xAC, 0, 0, 0, 4]),
                                      seg_type=39, length=0xFFFFFFFF) + END,
    # A data length below the data header's: no coded bytes, the rows come from the fill.
    "data-length-below-header": HEADER + page(9, 3) + region(9, 3, b"", length=5) + END,
    # A known data length far past the end of the file.
    "data-length-past-end-of-file":
        HEADER + page(9, 3) + region(9, 3, bytes([1, 2, 3]), length=0x7FFFFFF0),
    # GBTEMPLATE 0 with TPGDON, AT pixels 128 rows up and 128 columns either side.
    "at-pixels-at-the-limits":
        HEADER + page(20, 140) + region(20, 140, bytes([0x9A, 0x33, 0x10, 0xFF, 0xAC]),
                                        flags=0x08, at=(-128, -128, 127, -128, -128, -1, -1, 0)) +
        END,
    # A1 = (0, 0), the pixel being decoded.
    "at-pixel-on-itself": HEADER + page(8, 2) + region(8, 2, bytes([0, 0, 0xFF, 0xAC]), at=(0, 0)) +
    END,
    "region-on-another-page":
        HEADER + page(8, 2) + region(8, 2, bytes([0, 0, 0xFF, 0xAC]), page_number=2) + END,
    "end-of-page-with-data":
        HEADER + page(8, 2) + region(8, 2, bytes([0, 0, 0xFF, 0xAC])) + seg(3, 49, 4) +
        seg(4, 51, 0),
    "region-number-before-page":
        HEADER + page(8, 2) + region(8, 2, bytes([0, 0, 0xFF, 0xAC]), number=0) + END,
    "striped-page":
        HEADER + page(8, 2, striping=0x8010) + region(8, 2, bytes([0, 0, 0xFF, 0xAC])) + END,
    # A striped page whose region refers to segment 9, numbered after it: refused when the
    # segments are read, before any page is decoded.
    "striped-page-referring-ahead":
        HEADER + page(8, 2, striping=0x8010) + struct.pack(">IBBBBI", 2, 38, 0x20, 9, 1, 30) +
        region(8, 2, bytes([0, 0, 0xFF, 0xAC]))[11:] + END,
}

if __name__ == "__main__":
    for name, data in FILES.items():
        with open(name + ".jb2", "wb") as f:
            f.write(data)
