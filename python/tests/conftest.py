"""Shared fixtures of the jb2 package's tests: the jb2 command, the repository's test data,
PBM files from arrays and back, and deterministic test pages."""

import os
import re
import subprocess

import numpy
import pytest

SOURCE_DIR = os.environ.get("JB2_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
CONFORMANCE = os.path.join(SOURCE_DIR, "tests", "data", "conformance")
REGRESSIONS = os.path.join(SOURCE_DIR, "tests", "data", "regressions")
SAMPLE_PAGE = os.path.join(SOURCE_DIR, "samples", "sample-page.png")
#: The public JBIG2 test streams with their expected pixels (the shared folder beside the
#: repository); tests that read them skip when it is absent.
SUITES = os.environ.get("JB2_SUITES_DIR",
                        os.path.join(SOURCE_DIR, os.pardir, "shared", "jbig2-suites"))


@pytest.fixture(scope="session")
def cli():
    """Runs the jb2 command: cli("encode", IN, OUT) -> CompletedProcess (text output)."""
    program = os.environ.get("JB2_CLI")
    if not program or not os.access(program, os.X_OK):
        pytest.skip("JB2_CLI does not name the jb2 command")

    def run(*args, check=True):
        done = subprocess.run([program, *map(str, args)], capture_output=True, text=True,
                              timeout=120)
        if check and done.returncode != 0:
            raise AssertionError(f"jb2 {' '.join(map(str, args))} failed: {done.stderr}")
        return done

    return run


def write_pbm(path, pixels):
    """A P4 PBM of a bool array (True = black)."""
    height, width = pixels.shape
    with open(path, "wb") as out:
        out.write(b"P4\n%d %d\n" % (width, height))
        out.write(numpy.packbits(pixels.astype(bool), axis=1).tobytes())
    return path


def read_pbm(path):
    """The pixels of a P4 PBM as jb2 decode writes it ("P4\\nW H\\n", then packed rows)."""
    with open(path, "rb") as source:
        data = source.read()
    # One whitespace byte ends the header: the rows may begin with bytes that look like more.
    header = re.match(rb"P4\s+(\d+)\s+(\d+)\s", data)
    assert header, f"{path}: not a P4 PBM"
    width, height = int(header.group(1)), int(header.group(2))
    rows = data[header.end():]
    packed = numpy.frombuffer(rows, dtype=numpy.uint8).reshape(height, (width + 7) // 8)
    return numpy.unpackbits(packed, axis=1)[:, :width].astype(bool)


def noise_page(height, width, seed):
    """Noise with runs and repeated rows (for typical prediction), True = black."""
    random = numpy.random.default_rng(seed)
    pixels = random.random((height, width)) < 0.2
    repeat = random.random(height) < 0.25
    for y in range(1, height):
        if repeat[y]:
            pixels[y] = pixels[y - 1]
    return pixels


@pytest.fixture(scope="session")
def suites():
    """The folder of JBIG2 test streams; skips the test when it is absent."""
    if not os.path.isdir(SUITES):
        pytest.skip(f"no JBIG2 test streams at {SUITES}")
    return SUITES


@pytest.fixture(scope="session")
def conformance_page():
    return read_pbm(os.path.join(CONFORMANCE, "page-042.pbm"))


@pytest.fixture
def multi_page_tiff(tmp_path):
    """A CCITT G4 TIFF of three pages at 200 dpi, written by Pillow, and its pages' pixels."""
    from PIL import Image

    import jb2

    pages = [noise_page(40 + 5 * i, 70, seed=20 + i) for i in range(3)]
    images = [Image.fromarray(numpy.logical_not(page)) for page in pages]
    path = tmp_path / "multi.tif"
    images[0].save(path, save_all=True, append_images=images[1:], compression="group4",
                   dpi=(200, 200))
    try:
        jb2.page_count(path)
    except jb2.Error as error:
        if "not built yet" in error.message:
            pytest.skip(error.message)
        raise
    return str(path), pages
