"""The page decoder's bindings (jb2._jb2): the pages of any JBIG2 file, one page of a file of
several, and a PDF image's stream with its /JBIG2Globals, against the public test streams."""

import os
import subprocess

import numpy
import pytest

import jb2
from jb2 import _jb2
from conftest import read_pbm

# The public test streams beside the repository (CTest names the folder).
SUITES = os.environ.get("JB2_SUITES_DIR",
                        os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared",
                                     "jbig2-suites"))
pytestmark = pytest.mark.skipif(not os.path.isdir(SUITES), reason="no jbig2-suites folder")


def test_pages_of_a_file_of_three_and_each_page():
    path = os.path.join(SUITES, "pages", "annex-h.jbig2")
    info = _jb2.jbig2_pages(path)
    assert info["organisation"] == "sequential"
    assert [(p["number"], p["width"], p["height"]) for p in info["pages"]] == [
        (1, 64, 56), (2, 64, 56), (3, 37, 8)]
    first, second, third = (_jb2.read_jbig2_page(path, n)[0] for n in (1, 2, 3))
    assert numpy.array_equal(first, second)
    assert numpy.array_equal(third, second[1:9, 4:41])
    with pytest.raises(jb2.Error, match="no page 4"):
        _jb2.read_jbig2_page(path, 4)
    with open(path, "rb") as source:
        data = source.read()
    assert len(_jb2.jbig2_pages_of_data(data)["pages"]) == 3
    pixels, dpi = _jb2.decode_jbig2_page(data, 3, "annex-h")
    assert numpy.array_equal(pixels, third) and dpi == (0, 0)
    with pytest.raises(ValueError, match="page=0"):
        _jb2.decode_jbig2_page(data, 0)


def test_a_pdf_stream_with_its_globals():
    pdf = os.path.join(SUITES, "symbol", "three-pages-globals.pdf")

    def raw(number):
        return subprocess.run(["qpdf", f"--show-object={number}", "--raw-stream-data", pdf],
                        check=True, capture_output=True).stdout

    pixels, _ = _jb2.decode_jbig2_stream(raw(13), globals=raw(4))
    expected = read_pbm(os.path.join(SUITES, "symbol", "three-pages-globals-page3.pbm"))
    assert numpy.array_equal(pixels, expected)
    with pytest.raises(jb2.Error, match="text region"):
        _jb2.decode_jbig2_stream(raw(13))  # its symbols are in the globals
