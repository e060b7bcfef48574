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


def pil_image(pixels, dpi=None):
    image = Image.fromarray(numpy.logical_not(pixels)).convert("1")
    if dpi is not None:
        image.info["dpi"] = dpi
    return image


@pytest.mark.parametrize("options", [{}, {"template": 2, "optimize": True}, {"dpi": 600}])
def test_save_all_writes_every_frame_as_a_page(tmp_path, cli, options):
    # Pages of other sizes and resolutions (one without any), some sharing marks: each reads
    # back exactly, with its own resolution unless dpi= sets them all.
    pages = [(noise_page(40, 64, seed=11), (300, 300)), (noise_page(17, 33, seed=12), (200, 100)),
             (numpy.tile(noise_page(8, 8, seed=13), (6, 9)), None)]
    first, *rest = [pil_image(pixels, dpi) for pixels, dpi in pages]
    first.save(tmp_path / "book.jb2", save_all=True, append_images=rest, **options)
    assert jb2.info(tmp_path / "book.jb2").page_count == 3
    with Image.open(tmp_path / "book.jb2") as book:
        assert book.n_frames == 3
        for number, (pixels, dpi) in enumerate(pages):
            book.seek(number)
            assert numpy.array_equal(black(book), pixels), number
            expected = (options["dpi"],) * 2 if "dpi" in options else dpi or (72, 72)
            assert book.info["dpi"] == expected
    # jb2 itself reads every page too.
    cli("decode", "-o", tmp_path / "pages", "--format", "pbm", tmp_path / "book.jb2")
    for number, (pixels, _) in enumerate(pages):
        assert numpy.array_equal(read_pbm(tmp_path / "pages" / f"book-{number + 1:04}.pbm"), pixels)


def test_save_all_of_an_opened_book_copies_its_frames_and_keeps_its_frame(tmp_path):
    pages = [noise_page(20, 30, seed=seed) for seed in (21, 22)]
    stream = io.BytesIO()
    pil_image(pages[0]).save(stream, format="JBIG2", save_all=True,
                             append_images=[pil_image(pages[1])])
    stream.seek(0)
    with Image.open(stream) as book:
        book.seek(1)
        copy = io.BytesIO()
        book.save(copy, format="JBIG2", save_all=True, append_images=[pil_image(pages[0])])
        assert book.tell() == 1
    copy.seek(0)
    with Image.open(copy) as again:
        assert again.n_frames == 3
        for number, pixels in enumerate(pages + pages[:1]):
            again.seek(number)
            assert numpy.array_equal(black(again), pixels), number


def test_save_all_of_one_frame_is_save_and_other_modes_are_refused(tmp_path):
    pixels = noise_page(30, 31, seed=23)
    alone, single = io.BytesIO(), io.BytesIO()
    pil_image(pixels).save(alone, format="JBIG2", save_all=True, template=1)
    pil_image(pixels).save(single, format="JBIG2", template=1)
    assert alone.getvalue() == single.getvalue()
    with pytest.raises(OSError, match=r"mode L \(frame 1\)"):
        pil_image(pixels).save(tmp_path / "grey.jb2", save_all=True,
                               append_images=[Image.new("L", (8, 8))])
    assert not (tmp_path / "grey.jb2").exists()
