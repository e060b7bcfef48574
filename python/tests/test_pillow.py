"""The Pillow plugin: Image.open of files jb2 wrote (mode "1", size, dpi, pixels), save to a
name or a stream with the encoding options, and its refusals."""

import io
import os

import numpy
import pytest
from PIL import Image

import jb2
import jb2.pillow  # noqa: F401  (registers the plugin)
from conftest import CONFORMANCE, REGRESSIONS, noise_page, read_pbm, write_pbm


def black(image):
    """The black pixels of a Pillow image of mode "1"."""
    return numpy.logical_not(numpy.asarray(image))


def test_open_reads_what_jb2_encode_wrote(tmp_path, cli):
    pixels = noise_page(45, 77, seed=5)
    cli("encode", "--dpi", "300,150", "--template", "3", write_pbm(tmp_path / "in.pbm", pixels),
        tmp_path / "x.jb2")
    with Image.open(tmp_path / "x.jb2") as image:
        assert (image.format, image.mode, image.size) == ("JBIG2", "1", (77, 45))
        assert image.info["dpi"] == (300, 150)
        assert numpy.array_equal(black(image), pixels)
    with Image.open(os.path.join(CONFORMANCE, "page-042_5.jb2")) as image:
        assert "dpi" not in image.info
        assert numpy.array_equal(black(image), read_pbm(os.path.join(CONFORMANCE, "page-042.pbm")))


def test_save_by_name_is_read_back_by_jb2(tmp_path, cli):
    pixels = noise_page(33, 50, seed=6)
    Image.fromarray(numpy.logical_not(pixels)).save(tmp_path / "x.jb2", dpi=(200, 200))
    cli("decode", tmp_path / "x.jb2", tmp_path / "back.pbm")
    assert numpy.array_equal(read_pbm(tmp_path / "back.pbm"), pixels)
    assert jb2.info(tmp_path / "x.jb2").dpi == (200, 200)


@pytest.mark.parametrize("options", [{"template": 2}, {"template": 1, "at": [(-2, -1)]},
                                     {"optimize": True}, {"optimize": "max"},
                                     {"tpgdon": True, "dpi": 600}])
def test_save_to_a_stream_with_options(options):
    pixels = noise_page(40, 41, seed=7)
    stream = io.BytesIO()
    Image.fromarray(numpy.logical_not(pixels)).save(stream, format="JBIG2", **options)
    described = jb2.info(stream.getvalue())
    assert described.template == options.get("template", described.template)
    assert described.tpgdon == options.get("tpgdon", False)
    if "at" in options:
        assert described.at == options["at"]
    stream.seek(0)
    with Image.open(stream) as image:
        assert numpy.array_equal(black(image), pixels)
        if "dpi" in options:
            assert image.info["dpi"] == (600, 600)


def test_save_refuses_other_modes_and_bad_options(tmp_path):
    with pytest.raises(OSError, match="mode L"):
        Image.new("L", (8, 8)).save(tmp_path / "grey.jb2")
    with pytest.raises(ValueError, match="template"):
        Image.new("1", (8, 8)).save(tmp_path / "bad.jb2", template=7)
    assert list(tmp_path.iterdir()) == []


def test_open_of_a_refused_jbig2_file_names_the_reason():
    with pytest.raises(jb2.Error) as raised:
        Image.open(os.path.join(REGRESSIONS, "striped-page-referring-ahead.jb2"))
    assert raised.value.status == -16
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(io.BytesIO(b"\x97JB2 but not really"))


def test_a_damaged_file_fails_at_load_with_an_os_error_naming_it(tmp_path):
    data = jb2.encode(noise_page(64, 64, seed=3))
    path = tmp_path / "cut.jb2"
    path.write_bytes(data[: len(data) // 2])
    with Image.open(path) as image:
        assert (image.n_frames, image.tell()) == (1, 0)
        with pytest.raises(EOFError):
            image.seek(1)
        with pytest.raises(OSError) as raised:
            image.load()
    assert isinstance(raised.value, jb2.Error)
    assert str(raised.value).startswith(f"{path}: ")
