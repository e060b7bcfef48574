"""Every page of any JBIG2 file: jb2.read/decode/info/pages and the Pillow plugin over the T.88
Annex H example (three pages), symbol-coded pages, a PDF's page streams with their shared
/JBIG2Globals, and damaged data."""

import base64
import concurrent.futures
import glob
import io
import json
import os
import shutil
import subprocess

import numpy
import pytest
from PIL import Image

import jb2
import jb2.pillow  # noqa: F401  (registers the plugin)
from conftest import read_pbm

SYMBOL_PAGES = ["ccitt2-sym", "gs-helv10-300-sym"]


@pytest.fixture(scope="module")
def annex_h(suites):
    return os.path.join(suites, "pages", "annex-h.jbig2")


def check_annex_h_pixels(pages):
    """The three pages of T.88 Annex H: two equal 64 x 56, the third 37 x 8 equal to the
    second's pixels from column 4, row 1."""
    assert [page.shape for page in pages] == [(56, 64), (56, 64), (8, 37)]
    assert numpy.array_equal(pages[0], pages[1])
    assert numpy.array_equal(pages[2], pages[1][1:9, 4:41])
    assert pages[1].any()


def test_annex_h_every_way_of_reading_it(annex_h):
    listed = list(jb2.pages(annex_h))
    check_annex_h_pixels(listed)
    assert all(page.dpi == (0, 0) for page in listed)
    with open(annex_h, "rb") as opened:
        data = opened.read()
    for number, expected in enumerate(listed):
        assert numpy.array_equal(jb2.read(annex_h, page=number), expected)
        assert numpy.array_equal(jb2.decode(data, page=number), expected)
        assert numpy.array_equal(jb2.read(io.BytesIO(data), page=number), expected)
    assert numpy.array_equal(jb2.read(annex_h), listed[0])
    assert jb2.page_count(annex_h) == 3


def test_annex_h_info_lists_its_pages(annex_h):
    described = jb2.info(annex_h)
    assert (described.page_count, described.organisation) == (3, "sequential")
    assert (described.width, described.height) == (64, 56)
    sizes = [(page.number, page.width, page.height) for page in described.pages]
    assert sizes == [(1, 64, 56), (2, 64, 56), (3, 37, 8)]
    assert "text region (Huffman)" in described.pages[0].holds
    assert "text region (arithmetic)" in described.pages[1].holds
    with open(annex_h, "rb") as opened:
        assert jb2.info(opened.read()) == jb2.info(annex_h)


def test_info_keeps_the_filter_fields_of_its_files(cli, tmp_path):
    pixels = numpy.zeros((30, 40), dtype=bool)
    pixels[5:9, 3:30] = True
    jb2.write(tmp_path / "one.jb2", pixels, template=2, dpi=300)
    described = jb2.info(tmp_path / "one.jb2")
    assert (described.template, described.segment_type, described.dpi) == (2, 39, (300, 300))
    assert described.page_count == 1
    assert described.pages[0].dpi == (300, 300)
    assert described.pages[0].holds == ("generic region (MQ)",)


def test_a_page_that_is_not_there_is_named_in_pythons_terms(annex_h):
    with pytest.raises(jb2.Error, match=r"annex-h.jbig2: page=3 asked for, but it has 3 pages "
                                        r"\(page=0 to page=2\)"):
        jb2.read(annex_h, page=3)
    with pytest.raises(jb2.Error, match=r"page=3 asked for, but it has 3 pages"):
        jb2.decode(open(annex_h, "rb").read(), page=3)
    with pytest.raises(ValueError, match="page"):
        jb2.read(annex_h, page=-1)


def test_pillow_seeks_over_the_pages(annex_h):
    expected = list(jb2.pages(annex_h))
    with Image.open(annex_h) as image:
        assert (image.n_frames, image.is_animated, image.tell()) == (3, True, 0)
        for number in (2, 0, 1, 2):
            image.seek(number)
            assert (image.tell(), image.mode) == (number, "1")
            assert image.size == expected[number].shape[::-1]
            assert numpy.array_equal(numpy.logical_not(numpy.asarray(image)), expected[number])
        with pytest.raises(EOFError):
            image.seek(3)


@pytest.mark.parametrize("name", SYMBOL_PAGES)
@pytest.mark.parametrize("max_pixels", [jb2.DEFAULT_MAX_PIXELS, 0])
def test_symbol_coded_pages(suites, name, max_pixels):
    path = os.path.join(suites, "symbol", name + ".jb2")
    expected = read_pbm(os.path.join(suites, "symbol", name + ".pbm"))
    # max_pixels=0 is no limit, also for the symbol dictionary.
    assert numpy.array_equal(jb2.read(path, max_pixels=max_pixels), expected)
    [only] = jb2.pages(path, max_pixels=max_pixels)
    assert numpy.array_equal(only, expected)
    # jbig2enc puts the dictionary in the file's shared segments, the text region on the page.
    assert jb2.info(path).pages[0].holds == ("text region (arithmetic)", "shared dictionaries")
    with Image.open(path) as image:
        assert image.n_frames == 1
        assert numpy.array_equal(numpy.logical_not(numpy.asarray(image)), expected)


def test_a_striped_page_of_unknown_height(suites):
    path = os.path.join(suites, "pages", "bitmap-stripe-initially-unknown-height.jbig2")
    expected = read_pbm(os.path.join(suites, "pages", "bitmap.pbm"))
    [page] = jb2.info(path).pages
    assert (page.height, page.striped) == (None, True)
    assert numpy.array_equal(jb2.read(path), expected)
    with Image.open(path) as image:
        assert image.size == (399, 400)
        assert numpy.array_equal(numpy.logical_not(numpy.asarray(image)), expected)


def pdf_jbig2_streams(path):
    """The JBIG2 image streams of a PDF in page order, each (raw data, raw /JBIG2Globals data or
    None), read with qpdf's JSON output."""
    if shutil.which("qpdf") is None:
        pytest.skip("qpdf is not installed")
    done = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=inline",
                           "--decode-level=none", path], capture_output=True, check=True)
    objects = json.loads(done.stdout)["qpdf"][1]

    def get(reference):
        return objects["obj:" + reference]

    def data(reference):
        return base64.b64decode(get(reference)["stream"]["data"])

    streams = []
    root = objects["trailer"]["value"]["/Root"]
    for page in get(get(root)["value"]["/Pages"])["value"]["/Kids"]:
        resources = get(page)["value"]["/Resources"]
        resources = get(resources)["value"] if isinstance(resources, str) else resources
        for image in resources["/XObject"].values():
            stream = get(image)["stream"]["dict"]
            assert stream["/Filter"] == "/JBIG2Decode"
            shared = stream.get("/DecodeParms", {}).get("/JBIG2Globals")
            streams.append((data(image), data(shared) if shared else None))
    return streams


def test_pdf_page_streams_with_their_globals(suites):
    pdf = os.path.join(suites, "symbol", "three-pages-globals.pdf")
    streams = pdf_jbig2_streams(pdf)
    expected = [read_pbm(os.path.join(suites, "symbol", f"three-pages-globals-page{n}.pbm"))
                for n in (1, 2, 3)]
    assert len(streams) == 3 and all(shared == streams[0][1] for _, shared in streams)
    shared = jb2.Globals(streams[0][1], name="globals")
    for (data, raw_globals), pixels in zip(streams, expected):
        assert numpy.array_equal(jb2.decode(data, globals=raw_globals), pixels)
        assert numpy.array_equal(jb2.decode(data, globals=shared), pixels)
        described = jb2.info(data)
        assert (described.organisation, described.page_count) == ("embedded stream", 1)
        assert (described.width, described.height) == pixels.shape[::-1]
    # One Globals shared by threads decoding at once (the GIL is released while they decode).
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        decoded = list(pool.map(lambda stream: jb2.decode(stream[0], globals=shared),
                                streams * 4))
    assert all(numpy.array_equal(page, expected[i % 3]) for i, page in enumerate(decoded))
    # The same pixels through the document's own reading.
    for page, pixels in zip(jb2.pages(pdf), expected):
        assert numpy.array_equal(page, pixels)
    # Without its globals the page stream refers to a dictionary it does not hold.
    with pytest.raises(jb2.Error, match=r"^page1\.jb2: "):
        jb2.decode(streams[0][0], name="page1.jb2")
    with pytest.raises(ValueError, match="embedded stream"):
        jb2.decode(open(os.path.join(suites, "pages", "annex-h.jbig2"), "rb").read(),
                   globals=streams[0][1])


def damaged_annex_h(annex_h):
    """Annex H with the second page's text region given a reserved combination operator (the
    flags byte of its region segment information): the first page still decodes."""
    data = bytearray(open(annex_h, "rb").read())
    data[497] ^= 0xFF
    return bytes(data)


def test_damaged_data_names_the_file_and_the_page(annex_h, tmp_path):
    data = damaged_annex_h(annex_h)
    path = tmp_path / "damaged.jb2"
    path.write_bytes(data)
    expected = list(jb2.pages(annex_h))
    assert numpy.array_equal(jb2.read(path), expected[0])
    message = r"damaged.jb2: page 2 \(page=1\), segment 10 \(text region, type 7\): "
    with pytest.raises(jb2.Error, match=message):
        jb2.read(path, page=1)
    with pytest.raises(jb2.Error, match=message):
        jb2.decode(data, page=1, name=str(path))
    with pytest.raises(jb2.Error, match=message):
        list(jb2.pages(path))
    with Image.open(path) as image:
        image.seek(1)
        with pytest.raises(OSError, match=message):
            image.load()


@pytest.mark.parametrize("cut", [400, 600, 700])
def test_data_cut_short_is_refused_naming_it(annex_h, cut):
    data = open(annex_h, "rb").read()[:cut]
    with pytest.raises(jb2.Error, match=r"^cut\.jb2: "):
        jb2.decode(data, name="cut.jb2")
    with pytest.raises(OSError, match=r"^the JBIG2 data: "):
        with Image.open(io.BytesIO(data)) as image:
            image.load()


def test_a_file_without_its_end_segments_reads_every_way(tmp_path):
    """A file whose end of page and end of file segments were left out (the last 22 bytes of
    what jb2 writes), its region complete: read, decoded, described and opened by Pillow."""
    pixels = numpy.random.default_rng(3).random((23, 37)) < 0.3
    data = jb2.encode(pixels)[:-22]
    path = tmp_path / "open.jb2"
    path.write_bytes(data)
    assert numpy.array_equal(jb2.read(path), pixels)
    assert numpy.array_equal(jb2.decode(data), pixels)
    assert (jb2.info(path).width, jb2.info(path).height) == (37, 23)
    with Image.open(path) as image:
        assert numpy.array_equal(numpy.logical_not(numpy.asarray(image)), pixels)
    # Cut inside the region's coded data, the file stays refused.
    with pytest.raises(jb2.Error, match=r"^cut\.jb2: "):
        jb2.decode(data[:-5], name="cut.jb2")


def test_a_stream_without_the_file_header_reads_only_as_data(tmp_path):
    """A stream as a PDF embeds it, written to a file: jb2.decode reads its bytes; read and
    info, given its path, refuse it, saying what it is and how to read it."""
    pixels = numpy.random.default_rng(4).random((23, 37)) < 0.3
    stream = jb2.encode(pixels)[13:]  # without the 13 bytes of the file header
    path = tmp_path / "stream.jb2"
    path.write_bytes(stream)
    assert numpy.array_equal(jb2.decode(stream), pixels)
    message = r"stream\.jb2: a JBIG2 stream without the file header .*jb2\.decode\(data\)"
    with pytest.raises(jb2.Error, match=message):
        jb2.read(path)
    with pytest.raises(jb2.Error, match=message):
        jb2.info(path)


def test_bytes_that_are_no_jbig2_at_all(suites):
    with pytest.raises(jb2.Error, match=r"^scan\.png: not a JBIG2 file \(no file header\)"):
        jb2.decode(b"\x89PNG\r\n\x1a\n" + bytes(40), name="scan.png")


def test_pages_of_every_multi_page_suite_file(suites):
    """Every page of the suite's one-page streams lists and decodes to the shared bitmap."""
    expected = read_pbm(os.path.join(suites, "pages", "bitmap.pbm"))
    paths = sorted(glob.glob(os.path.join(suites, "pages", "bitmap-symbol*.jbig2")))
    assert paths
    for path in paths:
        [page] = jb2.pages(path)
        assert numpy.array_equal(page, expected), path
