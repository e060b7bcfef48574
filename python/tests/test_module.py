"""jb2.read, write, encode, decode, info and convert: round trips through NumPy against files
the jb2 command and an independent encoder wrote, the options, errors (jb2.Error with the
filter's status and jb2's message; TypeError and ValueError for bad arguments), and threads
coding at once."""

import concurrent.futures
import io
import os
import pickle
import sys
import threading

import numpy
import pytest

import jb2
from conftest import CONFORMANCE, REGRESSIONS, SAMPLE_PAGE, noise_page, read_pbm, write_pbm

FLT_ERR_FORMAT = -9
FLT_ERR_INCOMPLETE = -11
FLT_ERR_UNSUPPORTED = -16


@pytest.mark.parametrize("name", ["page-042_1.jb2", "page-042_4.jb2", "page-042_5.jb2",
                                  "page-042_6.jb2", "page-042_7.jb2", "page-042_8.jb2"])
def test_read_gives_the_pixels_of_independent_encodings(name, conformance_page):
    pixels = jb2.read(os.path.join(CONFORMANCE, name))
    assert pixels.dtype == bool and pixels.shape == (2339, 1728)
    assert numpy.array_equal(pixels, conformance_page)


@pytest.mark.parametrize("options,flags", [
    ({}, []),
    ({"template": 1}, ["--template", "1"]),
    ({"template": 2, "at": [(-2, -1)]}, ["--template", "2", "--at", "-2,-1"]),
    ({"template": 3, "tpgdon": True}, ["--template", "3", "--tpgdon"]),
    ({"at": [(1, -2), (-4, 0), (3, -3), (0, -1)]}, ["--at", "1,-2,-4,0,3,-3,0,-1"]),
    ({"at": [-1, 0]}, ["--at", "-1,0"]),
    ({"template": "auto"}, ["--template", "auto"]),
    ({"dpi": (300, 150)}, ["--dpi", "300,150"]),
])
def test_write_and_encode_make_the_bytes_jb2_encode_makes(tmp_path, cli, options, flags):
    pixels = noise_page(67, 131, seed=len(flags))
    pbm = write_pbm(tmp_path / "in.pbm", pixels)
    cli("encode", "--quiet", *flags, pbm, tmp_path / "cli.jb2")
    expected = (tmp_path / "cli.jb2").read_bytes()
    # Without dpi, both record 72 dpi for an array as jb2 encode does for a PBM.
    written = jb2.write(tmp_path / "module.jb2", pixels, **options)
    assert (tmp_path / "module.jb2").read_bytes() == expected
    assert written.bytes == len(expected)
    assert jb2.encode(pixels, **options) == expected
    cli("decode", tmp_path / "module.jb2", tmp_path / "back.pbm")
    assert numpy.array_equal(read_pbm(tmp_path / "back.pbm"), pixels)


@pytest.mark.parametrize("shape", [(1, 1), (3, 7), (5, 8), (9, 9), (4, 27), (2, 65), (40, 1)])
def test_round_trip_of_odd_sizes_and_array_layouts(shape):
    pixels = noise_page(*shape, seed=shape[1])
    layouts = {
        "bool": pixels,
        "uint8": pixels.astype(numpy.uint8),
        "fortran order": numpy.asfortranarray(pixels),
        "strided": numpy.repeat(pixels, 2, axis=1)[:, ::2],
        "reversed": pixels[::-1, ::-1].copy()[::-1, ::-1],
    }
    for layout, image in layouts.items():
        back = jb2.decode(jb2.encode(image))
        assert back.dtype == bool and back.shape == shape, layout
        assert numpy.array_equal(back, pixels), layout


def test_decode_takes_any_contiguous_buffer(tmp_path):
    data = jb2.encode(noise_page(20, 30, seed=1))
    for buffer in (data, bytearray(data), memoryview(data)):
        assert numpy.array_equal(jb2.decode(buffer), jb2.decode(data))


@pytest.mark.parametrize("optimize", [True, "max"])
def test_optimize_keeps_the_pixels_and_never_grows_the_file(optimize):
    pixels = read_pbm(os.path.join(CONFORMANCE, "page-042.pbm"))[:600]
    default = jb2.encode(pixels)
    optimized = jb2.encode(pixels, optimize=optimize)
    assert numpy.array_equal(jb2.decode(optimized), pixels)
    assert len(optimized) <= len(default)
    assert jb2.info(optimized).tpgdon is False


def test_info_describes_the_region_as_jb2_info_does(tmp_path, cli):
    path = tmp_path / "x.jb2"
    jb2.write(path, noise_page(30, 50, seed=2), template=0, at=[(2, -1), (-3, 0), (1, -2), (-1, -2)],
              tpgdon=True, dpi=(300, 200))
    described = jb2.info(path)
    assert (described.width, described.height, described.dpi) == (50, 30, (300, 200))
    assert described.template == 0 and described.tpgdon and not described.mmr
    assert described.at == [(2, -1), (-3, 0), (1, -2), (-1, -2)]
    assert described.file_size == path.stat().st_size
    assert jb2.info(path.read_bytes()) == described
    assert described.segment_type == 39
    line = cli("info", path).stdout
    assert "GBTEMPLATE 0, AT (2,-1) (-3,0) (1,-2) (-1,-2), TPGDON on" in line
    assert f", {described.coded_bytes} coded bytes" in line
    assert jb2.info(os.path.join(CONFORMANCE, "page-042_1.jb2")).dpi == (0, 0)


def test_convert_reads_png_and_pbm_as_jb2_encode_does(tmp_path, cli):
    cli("encode", SAMPLE_PAGE, tmp_path / "cli.pdf")
    cli("encode", "--template", "2", SAMPLE_PAGE, tmp_path / "cli.jb2")
    converted = jb2.convert(SAMPLE_PAGE, tmp_path / "module.jb2", template=2)
    assert (tmp_path / "module.jb2").read_bytes() == (tmp_path / "cli.jb2").read_bytes()
    assert converted.dpi == (200, 200) and (converted.width, converted.height) == (1357, 420)
    jb2.convert(SAMPLE_PAGE, tmp_path / "module.pdf")
    assert (tmp_path / "module.pdf").read_bytes() == (tmp_path / "cli.pdf").read_bytes()
    assert jb2.page_count(SAMPLE_PAGE) == 1


def test_convert_takes_the_pages_of_a_tiff(tmp_path, multi_page_tiff):
    tiff, pages = multi_page_tiff
    assert jb2.page_count(tiff) == 3
    for number, pixels in enumerate(pages):
        encoded = jb2.convert(tiff, tmp_path / f"{number}.jb2", page=number)
        assert encoded.dpi == (200, 200) and encoded.pages == 1
        assert numpy.array_equal(jb2.read(tmp_path / f"{number}.jb2"), pixels)
    with pytest.raises(jb2.Error, match="3 pages"):
        jb2.convert(tiff, tmp_path / "all.jb2")
    # page= counts from 0, and the message says so in those terms.
    with pytest.raises(jb2.Error, match=r"page=3 asked for, but it has 3 pages \(page=0 to page=2\)"):
        jb2.convert(tiff, tmp_path / "x.jb2", page=3)
    assert sorted(os.listdir(tmp_path)) == ["0.jb2", "1.jb2", "2.jb2", "multi.tif"]


def test_a_tiff_with_one_resolution_gets_it_both_ways_with_a_warning(tmp_path):
    # A two-page TIFF whose pages give only YResolution: each page is taken at 300 x 300 dpi
    # (a PDF page of the right size), and a UserWarning says what was guessed.
    from PIL import Image, TiffImagePlugin

    pages = [noise_page(30, 40, seed=31 + i) for i in range(2)]
    tags = TiffImagePlugin.ImageFileDirectory_v2()
    tags[283], tags[296] = 300.0, 2  # YResolution, ResolutionUnit inch
    path = tmp_path / "one-resolution.tif"
    first, second = (Image.fromarray(numpy.logical_not(page)) for page in pages)
    first.save(path, save_all=True, append_images=[second], tiffinfo=tags)
    with pytest.warns(UserWarning, match=r"page 1: its XResolution is missing or unusable; "
                                         r"taken as its YResolution, 300 dpi"):
        read = list(jb2.pages(path))
    assert [page.dpi for page in read] == [(300, 300)] * 2
    with pytest.warns(UserWarning, match="page 2: its XResolution") as caught:
        encoded = jb2.convert(path, tmp_path / "doc.pdf")
    assert len(caught) == 2 and encoded.dpi == (300, 300)
    assert [page.dpi for page in jb2.pages(tmp_path / "doc.pdf")] == [(300, 300)] * 2


def cli_message(cli, *args):
    """What jb2 prints for a failed command, without its "jb2: " prefix."""
    done = cli(*args, check=False)
    assert done.returncode == 1
    return done.stderr.removeprefix("jb2: ").rstrip("\n")


@pytest.mark.parametrize("name,status", [
    ("page-042.pbm", FLT_ERR_FORMAT),
    ("striped-page-referring-ahead.jb2", FLT_ERR_UNSUPPORTED),
    ("missing.jb2", 0),
])
def test_refusals_raise_jb2_error_with_the_status_and_the_message_of_jb2(tmp_path, cli, name,
                                                                            status):
    path = os.path.join(CONFORMANCE if name.startswith("page") else REGRESSIONS, name)
    with pytest.raises(jb2.Error) as raised:
        jb2.read(path)
    assert raised.value.status == status
    assert raised.value.message == str(raised.value)
    assert raised.value.message == cli_message(cli, "decode", path, tmp_path / "out.pbm")
    assert not (tmp_path / "out.pbm").exists()
    # An OSError, as Pillow's refusals are; it crosses processes (Dask's workers) whole.
    assert isinstance(raised.value, OSError)
    copy = pickle.loads(pickle.dumps(raised.value))
    assert (type(copy), copy.status, copy.message) == (jb2.Error, status, raised.value.message)


def test_truncated_and_oversized_data_are_refused(tmp_path):
    data = jb2.encode(noise_page(64, 64, seed=3))
    with pytest.raises(jb2.Error) as raised:
        jb2.decode(data[: len(data) // 2])
    assert raised.value.status == FLT_ERR_INCOMPLETE
    assert raised.value.message.startswith("the JBIG2 data: ")
    with pytest.raises(jb2.Error, match="more than the limit of 4000 pixels"):
        jb2.decode(data, max_pixels=4000)
    assert jb2.decode(data, max_pixels=0).shape == (64, 64)


def test_a_failed_write_leaves_no_file(tmp_path):
    with pytest.raises(jb2.Error, match="cannot create"):
        jb2.write(tmp_path / "missing-dir" / "x.jb2", noise_page(4, 4, seed=4))
    with pytest.raises(jb2.Error, match="TPGDON is refused for PDF"):
        jb2.write(tmp_path / "x.pdf", noise_page(4, 4, seed=4), tpgdon=True)
    assert list(tmp_path.iterdir()) == []
    jb2.write(tmp_path / "x.pdf", noise_page(4, 4, seed=4), tpgdon=True, force=True)
    assert (tmp_path / "x.pdf").read_bytes().startswith(b"%PDF")


BAD_ARGUMENTS = [
    (TypeError, lambda: jb2.encode(numpy.zeros((4, 4)))),
    (TypeError, lambda: jb2.encode(numpy.zeros((4, 4), dtype=numpy.int16))),
    (ValueError, lambda: jb2.encode(numpy.zeros((2, 4, 4), dtype=bool))),
    (ValueError, lambda: jb2.encode(numpy.full((4, 4), 255, dtype=numpy.uint8))),
    (ValueError, lambda: jb2.encode(numpy.zeros((4, 4), bool), template=4)),
    (ValueError, lambda: jb2.encode(numpy.zeros((4, 4), bool), template="best")),
    (TypeError, lambda: jb2.encode(numpy.zeros((4, 4), bool), template=1.0)),
    (TypeError, lambda: jb2.encode(numpy.zeros((4, 4), bool), template=True)),
    (ValueError, lambda: jb2.encode(numpy.zeros((4, 4), bool), at=[(4, 0)])),
    (ValueError, lambda: jb2.encode(numpy.zeros((4, 4), bool), at=[(1, -1), (2, -1)])),
    (ValueError, lambda: jb2.encode(numpy.zeros((4, 4), bool), template=1,
                                    at=[(1, -1), (2, -1), (3, -1), (4, -1)])),
    (ValueError, lambda: jb2.encode(numpy.zeros((4, 4), bool), at=[(200, -1)])),
    (ValueError, lambda: jb2.encode(numpy.zeros((4, 4), bool), at=[(1, -1, 0)])),
    (TypeError, lambda: jb2.encode(numpy.zeros((4, 4), bool), at="3,-1")),
    (ValueError, lambda: jb2.encode(numpy.zeros((4, 4), bool), optimize="fastest")),
    (TypeError, lambda: jb2.encode(numpy.zeros((4, 4), bool), optimize=1)),
    (ValueError, lambda: jb2.encode(numpy.zeros((4, 4), bool), dpi=0)),
    (ValueError, lambda: jb2.encode(numpy.zeros((4, 4), bool), dpi=(300, 200, 100))),
    (TypeError, lambda: jb2.decode("not bytes")),
    (TypeError, lambda: jb2.read(io.StringIO("text"))),
    (TypeError, lambda: jb2.write(io.StringIO(), numpy.zeros((4, 4), bool))),
    (ValueError, lambda: jb2.write(io.BytesIO(), numpy.zeros((4, 4), bool), format="png")),
    (ValueError, lambda: jb2.write("x.png", numpy.zeros((4, 4), bool))),
    (ValueError, lambda: jb2.write("x.tif", numpy.zeros((4, 4), bool))),
    (ValueError, lambda: jb2.convert(SAMPLE_PAGE, "x.jb2", threshold=101)),
]


@pytest.mark.parametrize("error,call", BAD_ARGUMENTS)
def test_bad_arguments_raise_type_or_value_error(error, call):
    with pytest.raises(error):
        call()


def test_threads_coding_at_once_give_the_right_pixels(conformance_page):
    names = ["page-042_1.jb2", "page-042_4.jb2", "page-042_5.jb2", "page-042_6.jb2"] * 4
    pages = [noise_page(300, 500, seed=seed) for seed in range(8)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        decoded = pool.map(lambda name: jb2.read(os.path.join(CONFORMANCE, name)), names)
        encoded = list(pool.map(lambda page: jb2.encode(page, template="auto"), pages))
        for pixels in decoded:
            assert numpy.array_equal(pixels, conformance_page)
        for page, back in zip(pages, pool.map(jb2.decode, encoded)):
            assert numpy.array_equal(back, page)


@pytest.mark.parametrize("work", ["read", "decode", "encode", "write"])
def test_the_gil_is_released_while_the_filter_codes(tmp_path, conformance_page, work):
    page = os.path.join(CONFORMANCE, "page-042_1.jb2")
    data = open(page, "rb").read()
    calls = {
        "read": lambda: jb2.read(page),
        "decode": lambda: jb2.decode(data),
        "encode": lambda: jb2.encode(conformance_page, template="auto"),
        "write": lambda: jb2.write(tmp_path / "x.jb2", conformance_page, template="auto"),
    }
    main_ran = threading.Event()
    done = threading.Event()

    # The worker codes until the main thread has run (at most 200 calls). With a switch
    # interval this long, the main thread gets the GIL back from the worker only when the
    # worker releases it (or ends): so it runs before the worker is done only if the calls
    # release the GIL. Repeating the call lets the main thread, woken at each release, be
    # scheduled even on a busy machine.
    def run():
        for _ in range(200):
            calls[work]()
            if main_ran.is_set():
                break
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        worker = threading.Thread(target=run)
        worker.start()  # returns once this thread holds the GIL again
        unfinished = not done.is_set()
        main_ran.set()
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert unfinished


def test_file_objects_and_bytes_read_write_and_decode_as_paths_do(tmp_path):
    pixels = noise_page(30, 45, seed=8)
    path = tmp_path / "x.jb2"
    jb2.write(path, pixels, template=2, dpi=200)
    data = path.read_bytes()
    with open(path, "rb") as opened:
        assert numpy.array_equal(jb2.read(opened), pixels)
    assert numpy.array_equal(jb2.read(io.BytesIO(data)), pixels)
    assert numpy.array_equal(jb2.decode(io.BytesIO(data)), pixels)
    with open(path, "rb") as opened:
        assert jb2.info(opened) == jb2.info(path)

    stream = io.BytesIO()
    written = jb2.write(stream, pixels, template=2, dpi=200)
    assert stream.getvalue() == data and written.bytes == len(data)
    document = io.BytesIO()
    jb2.write(document, pixels, format="pdf")
    jb2.write(tmp_path / "x.pdf", pixels)
    assert document.getvalue() == (tmp_path / "x.pdf").read_bytes()
    with open(tmp_path / "named.pdf", "wb") as opened:  # the format from the file's name
        jb2.write(opened, pixels)
    assert (tmp_path / "named.pdf").read_bytes() == document.getvalue()


def test_messages_name_the_file_and_speak_in_keyword_arguments(tmp_path):
    path = tmp_path / "cut.jb2"
    data = jb2.encode(noise_page(64, 64, seed=3))
    path.write_bytes(data[: len(data) // 2])
    with open(path, "rb") as opened, pytest.raises(jb2.Error) as raised:
        jb2.decode(opened)
    assert raised.value.message.startswith(f"{path}: ")
    with pytest.raises(jb2.Error, match="raise the limit with max_pixels=N"):
        jb2.read(io.BytesIO(data), max_pixels=100)
    with pytest.raises(jb2.Error, match="Leave out tpgdon=True, or add force=True"):
        jb2.write(tmp_path / "x.pdf", noise_page(4, 4, seed=4), tpgdon=True)
    with pytest.raises(TypeError, match="^image wants a 2-D NumPy array .* not list$"):
        jb2.write(tmp_path / "x.jb2", [[0, 1], [1, 0]])
    with pytest.raises(jb2.Error, match=r"page=1 asked for, but it has 1 page \(page=0\)"):
        jb2.convert(SAMPLE_PAGE, tmp_path / "x.jb2", page=1)
    assert list(tmp_path.iterdir()) == [path]


def test_a_page_keeps_its_resolution_from_read_to_write(tmp_path):
    jb2.write(tmp_path / "in.jb2", noise_page(20, 30, seed=9), dpi=(300, 150))
    page = jb2.read(tmp_path / "in.jb2")
    assert isinstance(page, numpy.ndarray) and page.dpi == (300, 150)
    assert jb2.decode((tmp_path / "in.jb2").read_bytes()).dpi == (300, 150)
    jb2.write(tmp_path / "out.jb2", page)
    jb2.write(tmp_path / "crop.jb2", page[2:10, 5:20])
    assert jb2.info(tmp_path / "out.jb2").dpi == jb2.info(tmp_path / "crop.jb2").dpi == (300, 150)
    jb2.write(tmp_path / "given.jb2", page, dpi=600)
    assert jb2.info(tmp_path / "given.jb2").dpi == (600, 600)
    assert pickle.loads(pickle.dumps(page)).dpi == (300, 150)
    # A bare array has no resolution to record, nor has a file without one.
    # A bare array has none: 72 dpi is recorded, as jb2 encode records it for a PBM.
    assert jb2.info(jb2.encode(numpy.asarray(page))).dpi == (72, 72)
    assert jb2.read(os.path.join(CONFORMANCE, "page-042_1.jb2")).dpi == (0, 0)


def test_pages_iterates_tiff_pages_and_pdf_images_with_their_resolution(tmp_path,
                                                                        multi_page_tiff):
    tiff, expected = multi_page_tiff
    found = list(jb2.pages(tiff))
    assert [page.dpi for page in found] == [(200, 200)] * 3
    assert all(numpy.array_equal(page, pixels) for page, pixels in zip(found, expected))
    # Written back, a page keeps its resolution.
    jb2.write(tmp_path / "second.jb2", found[1])
    assert jb2.info(tmp_path / "second.jb2").dpi == (200, 200)

    jb2.convert(tiff, tmp_path / "all.pdf")
    images = list(jb2.pages(tmp_path / "all.pdf"))
    # A PDF image's resolution is that of its painting on the page.
    assert len(images) == 3 and all(image.dpi == (200, 200) for image in images)
    assert all(numpy.array_equal(image, pixels) for image, pixels in zip(images, expected))

    (sample,) = jb2.pages(SAMPLE_PAGE)
    assert sample.shape == (420, 1357) and sample.dpi == (200, 200)
    (page,) = jb2.pages(tmp_path / "second.jb2")
    assert numpy.array_equal(page, expected[1]) and page.dpi == (200, 200)
    with pytest.raises(jb2.Error, match="more than the limit of 100 pixels"):
        next(jb2.pages(tiff, max_pixels=100))
    with pytest.raises(jb2.Error, match="missing.tif"):
        next(jb2.pages(tmp_path / "missing.tif"))


def test_the_version_and_metadata_are_the_package_s():
    import importlib.metadata

    assert jb2.__version__ == importlib.metadata.version("jb2")
    assert importlib.metadata.metadata("jb2")["Requires-Dist"] == "numpy"
    package = os.path.dirname(jb2.__file__)
    files = {str(path) for path in importlib.metadata.files("jb2")}
    assert {"jb2/__init__.py", "jb2/py.typed", "jb2/batch/__init__.py"} <= files
    assert all(os.path.exists(os.path.join(package, os.pardir, name)) for name in files)


def test_symbols_make_the_bytes_jb2_encode_makes_and_jbig2dec_reads_them(tmp_path, cli,
                                                                         conformance_page):
    jbig2dec = "/usr/bin/jbig2dec"
    pbm = write_pbm(tmp_path / "in.pbm", conformance_page)
    cli("encode", "--quiet", "--symbols", pbm, tmp_path / "cli.jb2")
    expected = (tmp_path / "cli.jb2").read_bytes()
    data = jb2.encode(conformance_page, symbols=True, dpi=72)
    assert data == expected
    assert len(data) < len(jb2.encode(conformance_page, optimize=True, dpi=72))
    jb2.convert(pbm, tmp_path / "convert.jb2", symbols=True)
    assert (tmp_path / "convert.jb2").read_bytes() == expected
    if not os.access(jbig2dec, os.X_OK):
        pytest.skip("jbig2dec is not installed")
    import subprocess
    subprocess.run([jbig2dec, "-q", "-t", "pbm", "-o", tmp_path / "back.pbm",
                    tmp_path / "convert.jb2"], check=True)
    assert numpy.array_equal(read_pbm(tmp_path / "back.pbm"), conformance_page)
