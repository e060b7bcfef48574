"""JBIG2 images for Python, through the jb2 filter and its host library.

Images are 2-D NumPy arrays, shape (height, width), True (or 1) = black; Pillow images of
mode "1" are taken too. ``import jb2.pillow`` teaches Pillow to open and save JBIG2 files, and
``jb2.batch`` converts many files on a Dask cluster.
"""

import dataclasses
import os
import sys

from . import _jb2
from ._errors import Error

__all__ = ["Error", "Info", "Encoded", "read", "write", "encode", "decode", "info", "convert",
           "page_count", "DEFAULT_MAX_PIXELS"]

#: Images of more pixels are refused before decoding (a guard against decompression bombs).
DEFAULT_MAX_PIXELS = _jb2.DEFAULT_MAX_PIXELS


@dataclasses.dataclass(frozen=True)
class Info:
    """What a JBIG2 file says about its page, read without decoding it.

    ``template``, ``at`` and ``tpgdon`` describe the generic region (``template`` is None when
    no MQ-coded generic region follows the page information); ``segment_type`` is 39 for the
    immediate lossless region jb2 writes, 38 for the immediate region other writers use (its
    TPGDON is read with T.88's SLTP context); ``dpi`` is (0, 0) when the file records no
    resolution.
    """

    width: int
    height: int
    dpi: tuple
    bits_per_pixel: int
    format_name: str
    file_size: int
    template: int = None
    at: list = dataclasses.field(default_factory=list)
    tpgdon: bool = False
    mmr: bool = False
    coded_bytes: int = None
    segment_type: int = None


@dataclasses.dataclass(frozen=True)
class Encoded:
    """What was written: the size in bytes, the template and AT pixels used, the resolution.

    For a PDF of several pages: the first page's size, template, AT pixels and resolution, the
    whole file's bytes, the number of pages and their pixels.
    """

    width: int
    height: int
    dpi: tuple
    bytes: int
    template: int
    at: list
    pages: int = 1
    pixels: int = 0


def _pixels(image):
    """The image as a NumPy array (True = black) and its resolution, (0, 0) when unknown."""
    pil = sys.modules.get("PIL.Image")
    if pil is not None and isinstance(image, pil.Image):
        if image.mode != "1":
            raise ValueError(
                f'a Pillow image must have mode "1" (bi-level), not "{image.mode}"; convert it '
                'first, e.g. image.convert("1")')
        import numpy

        dpi = image.info.get("dpi") or (0, 0)
        # Pillow's mode "1" reads as True = white.
        return numpy.logical_not(numpy.asarray(image)), tuple(int(round(v)) for v in dpi)
    return image, (0, 0)


def read(path, *, max_pixels=DEFAULT_MAX_PIXELS):
    """Decodes a JBIG2 file into a bool array of shape (height, width), True = black.

    Pages of more than ``max_pixels`` pixels are refused before decoding (0: no limit).
    """
    return _jb2.read(os.fsdecode(path), max_pixels=max_pixels)


def decode(data, *, max_pixels=DEFAULT_MAX_PIXELS):
    """Decodes the bytes of a JBIG2 file into a bool array, as read does."""
    return _jb2.decode(data, max_pixels=max_pixels)


def info(source):
    """Describes a JBIG2 file (a path, or its bytes) as an Info, without decoding it."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return Info(**_jb2.info_of_data(source))
    return Info(**_jb2.info(os.fsdecode(source)))


def write(path, image, *, template=0, at=None, optimize=False, tpgdon=False, dpi=None,
          force=False):
    """Encodes an image into a JBIG2 file, or a one-page PDF when the name ends in .pdf.

    image: a 2-D bool or uint8 array (True or 1 = black) or a Pillow image of mode "1".
    template: GBTEMPLATE 0 to 3, or "auto" (the smallest of the four).
    at: the AT pixels as pairs (x, y): four for template 0, one for the others.
    optimize: True searches for the smallest encoding (as jb2 encode --optimize), "max" wider.
    tpgdon: typical prediction; other JBIG2 readers may decode it differently, so a PDF refuses
    it unless force=True.
    dpi: the resolution to record, a number or (x, y); None: the image's, else 72 dpi (as
    jb2 encode records it).
    The file appears only when complete. Returns an Encoded.
    """
    pixels, image_dpi = _pixels(image)
    return Encoded(**_jb2.write(os.fsdecode(path), pixels, image_dpi, template=template, at=at,
                                optimize=optimize, tpgdon=tpgdon, dpi=dpi, force=force))


def encode(image, *, template=0, at=None, optimize=False, tpgdon=False, dpi=None):
    """Encodes an image into the bytes of a JBIG2 file; the options are write's."""
    pixels, image_dpi = _pixels(image)
    return _jb2.encode(pixels, image_dpi, template=template, at=at, optimize=optimize,
                       tpgdon=tpgdon, dpi=dpi)


def page_count(path):
    """The number of pages of an image file: every page of a TIFF; PBM and PNG hold one."""
    return _jb2.page_count(os.fsdecode(path))


def convert(input, output, *, page=None, template=0, at=None, optimize=False, tpgdon=False,
            dpi=None, force=False, threshold=50, max_pixels=DEFAULT_MAX_PIXELS):
    """Encodes an image file (PBM, PNG, TIFF) into a JBIG2 file or a PDF, as jb2 encode does.

    page: one page (0 = the first); None: every page, as one PDF document for a .pdf output
    (a JBIG2 file holds one page: an input of several pages wants page=N). threshold: grey and
    colour pixels darker than this percentage are black. dpi: None records the input's
    resolution, or 72 when it has none. Inputs of more than max_pixels pixels are refused
    (0: no limit). The other options are write's. Returns an Encoded.
    """
    return Encoded(**_jb2.convert(os.fsdecode(input), os.fsdecode(output), page=page,
                                  template=template, at=at, optimize=optimize, tpgdon=tpgdon,
                                  dpi=dpi, force=force, threshold=threshold,
                                  max_pixels=max_pixels))
