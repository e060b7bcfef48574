#!/usr/bin/env python3
"""Adds cropped conformance pages to the load fuzzer's seeds: the first rows of each page, with
the page and region height cut down and the coded data cut to a few kilobytes (the rows kept
need far fewer), so that each seed decodes in well under a millisecond.
Usage: make_seeds.py CONFORMANCE_DIR SEEDS_DIR"""
import pathlib
import struct
import sys

ROWS = 48
CODED = 3000


def crop(data: bytes) -> bytes:
    page = bytearray(data[13:43])
    struct.pack_into(">I", page, 11 + 4, ROWS)
    region_start = 43
    gb_template = (data[region_start + 11 + 17] >> 1) & 3
    header = 26 if gb_template == 0 else 20
    region = bytearray(data[region_start:region_start + 11 + header])
    struct.pack_into(">I", region, 11 + 4, ROWS)
    struct.pack_into(">I", region, 7, header + CODED)
    coded = data[region_start + 11 + header:][:CODED]
    tail = data[-22:]  # end of page and end of file
    return data[:13] + bytes(page) + bytes(region) + coded + tail


def main() -> None:
    source, seeds = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    for path in sorted(source.glob("*.jb2")):
        (seeds / "load" / ("cropped-" + path.name)).write_bytes(crop(path.read_bytes()))


if __name__ == "__main__":
    main()
