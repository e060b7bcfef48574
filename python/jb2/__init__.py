"""JBIG2 images for Python, through the jb2 filter and its host library.

Images are 2-D NumPy arrays, shape (height, width), True (or 1) = black; Pillow images of
mode "1" are taken too. ``import jb2.pillow`` teaches Pillow to open and save JBIG2 files, and
``jb2.batch`` converts many files on a Dask cluster.
"""

from __future__ import annotations

import dataclasses
import io
import os
import sys
import tempfile
from typing import IO, TYPE_CHECKING, Iterator, Literal, Optional, Sequence, Tuple, Union

import numpy

from . import _jb2
from ._errors import Error
from ._version import __version__

__all__ = ["__version__", "Error", "Info", "PageInfo", "Encoded", "Page", "Globals", "read", "write",
           "encode", "decode", "info", "convert", "page_count", "pages", "DEFAULT_MAX_PIXELS"]

if TYPE_CHECKING:
    from PIL import Image as _PilImage

#: A path: str, bytes or os.PathLike.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
#: A bi-level image: a 2-D bool or uint8 array (True or 1 = black) or a Pillow image of mode "1".
ImageLike = Union[numpy.ndarray, "_PilImage.Image"]
#: The template: 0 to 3, or "auto".
Template = Union[int, Literal["auto"]]
#: AT pixels: pairs (x, y), or the same numbers flat.
AtPixels = Optional[Sequence[Union[Tuple[int, int], int]]]
#: The optimize level.
OptimizeLevel = Union[bool, Literal["fast", "max"]]
#: A resolution: one number for both directions, or (x, y).
Dpi = Optional[Union[int, Tuple[int, int]]]

#: Images of more pixels are refused before decoding (a guard against decompression bombs).
DEFAULT_MAX_PIXELS = _jb2.DEFAULT_MAX_PIXELS

#: The JBIG2 file header's ID string (T.88 D.4.1); a stream without it is embedded, as a PDF
#: holds one.
_ID_STRING = b"\x97JB2\r\n\x1a\n"


@dataclasses.dataclass(frozen=True)
class PageInfo:
    """One page of a JBIG2 file, as its page information segment and its segments say.

    ``number`` is the page's number in the file (1 = the first; ``page=`` counts from 0);
    ``height`` is None for a striped page whose height is known only at its end; ``holds``
    names what the page's segments hold, e.g. ("symbol dictionary (arithmetic)", "text region
    (arithmetic)"), with "shared dictionaries" for segments of the whole file (or a PDF's
    globals) it uses.
    """

    number: int
    width: int
    height: Optional[int]
    dpi: Tuple[int, int]
    striped: bool = False
    max_stripe: int = 0
    regions: int = 0
    holds: Tuple[str, ...] = ()


@dataclasses.dataclass(frozen=True)
class Info:
    """What a JBIG2 file says about its page, read without decoding it.

    ``template``, ``at`` and ``tpgdon`` describe the generic region (``template`` is None when
    no MQ-coded generic region follows the page information); ``segment_type`` is 39 for the
    immediate lossless region jb2 writes, 38 for the immediate region other writers use (its
    TPGDON is read with T.88's SLTP context); ``dpi`` is (0, 0) when the file records no
    resolution. ``width``, ``height`` and ``dpi`` are the first page's; ``pages`` lists every
    page as a PageInfo, ``page_count`` counts them, and ``organisation`` is "sequential",
    "random access" or "embedded stream" (a PDF's, without the file header).
    """

    width: int
    height: int
    dpi: Tuple[int, int]
    bits_per_pixel: int
    format_name: str
    file_size: int
    template: Optional[int] = None
    at: list = dataclasses.field(default_factory=list)
    tpgdon: bool = False
    mmr: bool = False
    coded_bytes: Optional[int] = None
    segment_type: Optional[int] = None
    page_count: int = 1
    organisation: str = "sequential"
    pages: Tuple[PageInfo, ...] = ()

    def __post_init__(self):
        # From the extension's dicts: the pages as PageInfo records.
        object.__setattr__(self, "pages", tuple(
            page if isinstance(page, PageInfo) else PageInfo(**page) for page in self.pages))


@dataclasses.dataclass(frozen=True)
class Encoded:
    """What was written: the size in bytes, the template and AT pixels used, the resolution.

    For a PDF of several pages: the first page's size, template, AT pixels and resolution, the
    whole file's bytes, the number of pages and their pixels.
    """

    width: int
    height: int
    dpi: Tuple[int, int]
    bytes: int
    template: int
    at: list
    pages: int = 1
    pixels: int = 0


class Page(numpy.ndarray):
    """A page as a bool array of shape (height, width), True = black, with its resolution.

    What ``read``, ``decode`` and ``pages`` return: a NumPy array in every way (a subclass, as
    imageio's arrays are), with ``dpi``, the resolution (x, y) in dots per inch that the file
    records, (0, 0) when it records none. ``write`` and ``encode`` record it unless given
    ``dpi=``, so a page read and written keeps its resolution. Slices and results of NumPy
    operations keep it too; ``numpy.asarray(page)`` is the bare array.
    """

    dpi: Tuple[int, int]

    def __new__(cls, pixels, dpi: Tuple[int, int] = (0, 0)) -> "Page":
        page = numpy.asarray(pixels).view(cls)
        page.dpi = tuple(dpi)
        return page

    def __array_finalize__(self, source):
        self.dpi = getattr(source, "dpi", (0, 0))

    def __reduce__(self):
        rebuild, arguments, state = super().__reduce__()
        return rebuild, arguments, (state, self.dpi)

    def __setstate__(self, state):
        array_state, self.dpi = state
        super().__setstate__(array_state)


def _pixels(image):
    """The image as a NumPy array (True = black) and its resolution, (0, 0) when unknown."""
    pil = sys.modules.get("PIL.Image")
    if pil is not None and isinstance(image, pil.Image):
        if image.mode != "1":
            raise ValueError(
                f'a Pillow image must have mode "1" (bi-level), not "{image.mode}"; convert it '
                'first, e.g. image.convert("1")')
        dpi = image.info.get("dpi") or (0, 0)
        # Pillow's mode "1" reads as True = white.
        return numpy.logical_not(numpy.asarray(image)), tuple(int(round(v)) for v in dpi)
    if not isinstance(image, numpy.ndarray):
        raise TypeError('image wants a 2-D NumPy array of bool or uint8 (True or 1 = black) or a '
                        f'Pillow image of mode "1", not {type(image).__name__}')
    dpi = getattr(image, "dpi", (0, 0))
    return image, tuple(int(round(v)) for v in dpi)


def _is_path(target):
    return isinstance(target, (str, bytes, os.PathLike))


def _stream_name(stream, default):
    """What messages call a file object: the name it was opened under, else `default`."""
    name = getattr(stream, "name", None)
    if isinstance(name, (str, bytes, os.PathLike)):
        return os.fsdecode(name)
    return default


def _read_stream(stream, what):
    """All the bytes a binary file object holds from its position on."""
    if isinstance(stream, io.TextIOBase) or not callable(getattr(stream, "read", None)):
        raise TypeError(f"{what} wants a path, bytes or a binary file object (opened with "
                        f"'rb', or io.BytesIO), not {type(stream).__name__}")
    data = stream.read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"{what}: the file object gave {type(data).__name__}, not bytes; open "
                        "it in binary mode ('rb')")
    return data


class Globals:
    """A PDF's global stream (the ``/JBIG2Globals`` of its JBIG2 images) with its shared
    dictionaries and tables decoded, once, for any number of page streams and threads.

    data: the stream's bytes (or a binary file object); decode(..., globals=) takes these
    bytes too, decoding them on each call. Dictionaries of more than max_pixels pixels in all
    are refused (0: no limit); name is what messages call the stream.
    """

    def __init__(self, data: Union[bytes, bytearray, memoryview, IO[bytes]], *,
                 name: Optional[str] = None, max_pixels: int = DEFAULT_MAX_PIXELS):
        name, data = _bytes_and_name(data, name, "Globals")
        self.name = name or "the JBIG2 globals"
        self._decoded = _jb2.Globals(data, self.name, max_pixels)

    def __repr__(self):
        return f"jb2.Globals({self.name!r}, {self._decoded.size} bytes)"


def _bytes_and_name(data, name, what):
    """The bytes of data (bytes, a buffer or a binary file object) and what messages call it."""
    if not isinstance(data, (bytes, bytearray, memoryview)) and hasattr(data, "read"):
        return name or _stream_name(data, None), _read_stream(data, what)
    return name, data


def _is_embedded(data):
    return bytes(memoryview(data)[:len(_ID_STRING)]) != _ID_STRING


def _open_embedded(data, name, globals=None):
    """An embedded stream (no file header, as a PDF holds one) as an opened _jb2.Document."""
    try:
        return _jb2.Document(data, name, True, globals)
    except Error as error:
        if globals is not None:
            raise
        # Data that is neither: say so before what the segments' parse met.
        reason = error.message[len(name) + 2:] if error.message.startswith(name + ": ") \
            else error.message
        raise Error(f"{name}: not a JBIG2 file (no file header), nor a JBIG2 stream as a PDF "
                    f"embeds one: {reason}", error.status) from None


def read(source: Union[PathLike, IO[bytes]], *, page: int = 0,
         max_pixels: int = DEFAULT_MAX_PIXELS) -> Page:
    """Decodes a page of a JBIG2 file (a path or a binary file object) into a Page: a bool
    array of shape (height, width), True = black, with ``.dpi``.

    page: which page, 0 = the first (as for convert, pages and Pillow's seek); a file of one
    page has only page=0. Pages (and the dictionaries and regions they are built from) of
    more than ``max_pixels`` pixels are refused before decoding (0: no limit).
    """
    if _is_path(source):
        return Page(*_jb2.read(os.fsdecode(source), page=page, max_pixels=max_pixels))
    return decode(source, page=page, max_pixels=max_pixels)


def decode(data: Union[bytes, bytearray, memoryview, IO[bytes]], *, page: int = 0,
           globals: Optional[Union[bytes, bytearray, memoryview, Globals]] = None,
           max_pixels: int = DEFAULT_MAX_PIXELS, name: Optional[str] = None) -> Page:
    """Decodes a page of JBIG2 data into a Page, as read does: the bytes of a JBIG2 file, or
    a stream embedded as a PDF holds it (segments without the file header).

    data: bytes, a buffer, or a binary file object to read to its end. page: 0 = the first.
    globals: for an embedded stream, its PDF's global stream (``/JBIG2Globals``), as bytes or
    as a Globals (decoded once for all the document's pages). ``name`` is what messages call
    the data (default: the file object's name, else "the JBIG2 data").
    """
    name, data = _bytes_and_name(data, name, "decode")
    name = name or "the JBIG2 data"
    if globals is None and not _is_embedded(data):
        return Page(*_jb2.decode(data, name, page=page, max_pixels=max_pixels))
    if globals is not None and not _is_embedded(data):
        raise ValueError(f"{name}: globals= goes with an embedded stream (a PDF's JBIG2 image "
                         "data), not a JBIG2 file, which holds its shared segments itself")
    if globals is not None and not isinstance(globals, Globals):
        if isinstance(globals, (str, os.PathLike)):
            raise TypeError("globals wants the bytes of the global stream or a jb2.Globals, "
                            f"not {type(globals).__name__}")
        globals = Globals(globals, name=f"{name} (its globals)", max_pixels=max_pixels)
    document = _open_embedded(data, name, globals._decoded if globals is not None else None)
    return Page(*document.decode(page, max_pixels))


def _embedded_info(data, name):
    """An Info of an embedded stream, from its pages."""
    document = _open_embedded(data, name)
    listed = [PageInfo(**page) for page in document.pages()]
    first = listed[0] if listed else PageInfo(0, 0, 0, (0, 0))
    return Info(width=first.width, height=first.height or 0, dpi=first.dpi, bits_per_pixel=1,
                format_name="JBIG2", file_size=document.size, page_count=len(listed),
                organisation=document.organisation, pages=tuple(listed))


def info(source: Union[PathLike, bytes, bytearray, memoryview, IO[bytes]], *,
         name: Optional[str] = None) -> Info:
    """Describes a JBIG2 file (a path, its bytes or a binary file object) or an embedded stream
    (bytes without the file header, as a PDF holds them) as an Info, without decoding it.
    ``name`` is what messages call bytes or a file object, as for decode."""
    if _is_path(source) and not isinstance(source, bytes):
        return Info(**_jb2.info(os.fsdecode(source)))
    name, source = _bytes_and_name(source, name, "info")
    name = name or "the JBIG2 data"
    if _is_embedded(source):
        return _embedded_info(source, name)
    return Info(**_jb2.info_of_data(source, name))


def _format_of(target, format):
    if format is not None:
        if format not in ("jb2", "pdf"):
            raise ValueError(f'format wants "jb2" or "pdf", not {format!r}')
        return format
    name = _stream_name(target, "") if not _is_path(target) else os.fsdecode(target)
    return "pdf" if name.lower().endswith(".pdf") else "jb2"


def write(target: Union[PathLike, IO[bytes]], image: ImageLike, *, template: Template = 0,
          at: AtPixels = None, optimize: OptimizeLevel = False, tpgdon: bool = False,
          dpi: Dpi = None, force: bool = False,
          format: Optional[Literal["jb2", "pdf"]] = None, symbols: bool = False) -> Encoded:
    """Encodes an image into a JBIG2 file, or a one-page PDF.

    target: a path, or a binary file object (opened with 'wb', io.BytesIO) to write to.
    image: a 2-D bool or uint8 array (True or 1 = black), such as a Page, or a Pillow image of
    mode "1".
    template: GBTEMPLATE 0 to 3, or "auto" (the smallest of the four).
    at: the AT pixels as pairs (x, y): four for template 0, one for the others.
    optimize: True searches for the smallest encoding (as jb2 encode --optimize), "max" wider.
    tpgdon: typical prediction; other JBIG2 readers may decode it differently, so a PDF refuses
    it unless force=True.
    dpi: the resolution to record, a number or (x, y); None: the image's (a Page's ``dpi``, a
    Pillow image's info["dpi"]), else 72 dpi, as jb2 encode records a PBM (a bare array has
    none).
    format: "jb2" or "pdf"; None: "pdf" when the name ends in .pdf, else "jb2".
    symbols: lossless symbol coding (as jb2 encode --symbols): the page's marks as a symbol
    dictionary and a text region, kept only when smaller than the generic region with optimize.
    A file named by a path appears only when complete. Returns an Encoded.
    """
    pixels, image_dpi = _pixels(image)
    options = dict(template=template, at=at, optimize=optimize, tpgdon=tpgdon, dpi=dpi,
                   force=force, symbols=symbols)
    kind = _format_of(target, format)
    if _is_path(target):
        path = os.fsdecode(target)
        if format is not None and _format_of(path, None) != kind:
            raise ValueError(f"{path}: format={format!r} does not match the name's extension")
        return Encoded(**_jb2.write(path, pixels, image_dpi, **options))
    if not callable(getattr(target, "write", None)) or isinstance(target, io.TextIOBase):
        raise TypeError("write wants a path or a binary file object (opened with 'wb', or "
                        f"io.BytesIO) to write to, not {type(target).__name__}")
    # The filter writes files: encode into a private folder, then hand the bytes over.
    with tempfile.TemporaryDirectory(prefix="jb2-") as folder:
        path = os.path.join(folder, "page." + kind)
        encoded = Encoded(**_jb2.write(path, pixels, image_dpi, **options))
        with open(path, "rb") as written:
            target.write(written.read())
    return encoded


def encode(image: ImageLike, *, template: Template = 0, at: AtPixels = None,
           optimize: OptimizeLevel = False, tpgdon: bool = False, dpi: Dpi = None,
           symbols: bool = False) -> bytes:
    """Encodes an image into the bytes of a JBIG2 file; the options are write's."""
    pixels, image_dpi = _pixels(image)
    return _jb2.encode(pixels, image_dpi, template=template, at=at, optimize=optimize,
                       tpgdon=tpgdon, dpi=dpi, symbols=symbols)


def pages(path: PathLike, *, threshold: int = 50,
          max_pixels: int = DEFAULT_MAX_PIXELS) -> Iterator[Page]:
    """Yields the pages of a document as Pages (bool arrays, True = black, with ``dpi``), in
    order: each page of a TIFF or a JBIG2 file, the page of a PBM or PNG file, or each bi-level
    image of a PDF (as it shows, 1 = dark; an image shown on several pages comes once, under
    the first).

    A PDF image's ``dpi`` is the resolution its page paints it at (its pixels over its size on
    the page, the first painting), (0, 0) when it is not painted.
    Colour and grey images of a PDF are passed over; a bi-level one that cannot be decoded
    raises jb2.Error naming the page and why. threshold: grey and colour pixels of a TIFF or
    PNG darker than this percentage are black. Pages of more than max_pixels pixels are
    refused (0: no limit). A JBIG2 file of several pages is opened once, its shared
    dictionaries decoded once for all its pages. A TIFF page that records only one usable
    resolution of the two is taken at that one both ways, with a UserWarning (as convert).
    """
    path = os.fsdecode(path)
    kind = _jb2.file_kind(path)
    if kind == "jbig2":
        with open(path, "rb") as opened:
            data = opened.read()
        try:
            document = _jb2.Document(data, path, False, None)
        except Error:
            # Whatever the filter still reads, or its error.
            yield read(path, max_pixels=max_pixels)
            return
        for number in range(document.page_count):
            yield Page(*document.decode(number, max_pixels))
    elif kind == "pdf":
        for image in _jb2.pdf_images(path):
            if not image["bilevel"]:
                continue
            if not image["decodable"]:
                raise Error(f"{path}: page {image['page']}, image {image['object_id']} "
                            f"{image['generation']}: {image['reason']}")
            yield Page(*_jb2.read_pdf_image(path, image["object_id"], image["generation"],
                                            max_pixels))
    else:
        for number in range(_jb2.page_count(path)):
            yield Page(*_jb2.read_page(path, number, threshold, max_pixels))


def page_count(path: PathLike) -> int:
    """The number of pages of an image file: every page of a TIFF or a JBIG2 file; PBM and PNG
    hold one."""
    path = os.fsdecode(path)
    if _jb2.file_kind(path) == "jbig2":
        return info(path).page_count
    return _jb2.page_count(path)


def convert(input: PathLike, output: PathLike, *, page: Optional[int] = None,
            template: Template = 0, at: AtPixels = None, optimize: OptimizeLevel = False,
            tpgdon: bool = False, dpi: Dpi = None, force: bool = False, threshold: int = 50,
            max_pixels: int = DEFAULT_MAX_PIXELS, symbols: bool = False) -> Encoded:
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
                                  max_pixels=max_pixels, symbols=symbols))
