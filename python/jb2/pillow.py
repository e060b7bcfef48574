"""A Pillow plugin for JBIG2 files: ``import jb2.pillow``, then

    image = Image.open("page.jb2")     # mode "1", info["dpi"] when the file records one
    image.n_frames                     # the file's pages; image.seek(n) goes to page n (0 = the first)
    image.save("copy.jb2")             # or save(f, format="JBIG2", template=1, optimize=True)
    image.save("book.jb2", save_all=True, append_images=[second, third])   # several pages

Saving takes write's options as keywords (template, at, optimize, tpgdon, dpi, symbols) and
images of mode "1"; save_all=True writes every frame of the image and of append_images as
the pages of one file, as jb2 encode --symbols writes several inputs into one. Opening reads the whole file and lists its pages; a page is decoded on first
use of its pixels. Pillow's Image.MAX_IMAGE_PIXELS guards against decompression bombs, for every page
and for the dictionaries and regions a page is built from, as for any format.
"""

import os

import numpy
from PIL import Image, ImageFile, ImageSequence

import jb2
from jb2 import _jb2

_SAVE_OPTIONS = ("template", "at", "optimize", "tpgdon", "dpi", "symbols")


def _accept(prefix):
    return prefix[: len(jb2._ID_STRING)] == jb2._ID_STRING


def _pixel_limit(pixels):
    """The max_pixels for decoding a page that Pillow's size check let through: Pillow's own
    bound (it refuses above twice MAX_IMAGE_PIXELS), none when that is off."""
    if Image.MAX_IMAGE_PIXELS is None:
        return 0
    return max(pixels, 2 * Image.MAX_IMAGE_PIXELS)


class Jbig2ImageFile(ImageFile.ImageFile):
    format = "JBIG2"
    format_description = "JBIG2 (ITU-T T.88)"

    def _open(self):
        data = self.fp.read()
        if not _accept(data):
            raise SyntaxError("not a JBIG2 file")
        # Messages name the file, as Pillow's own do.
        self._name = (os.fsdecode(self.filename) if self.filename
                      else jb2._stream_name(self.fp, "the JBIG2 data"))
        described = jb2.info(data, name=self._name)
        if not described.pages:
            raise jb2.Error(f"{self._name}: the file holds no page")
        self._pages = described.pages
        self._jbig2 = data
        # A file of several pages is opened once, its shared dictionaries decoded once.
        self._document = (_jb2.Document(data, self._name, False, None)
                          if described.page_count > 1 else None)
        self._frame = 0
        self.mode = "1"
        self._select(0)

    @property
    def n_frames(self):
        return len(self._pages)

    @property
    def is_animated(self):
        return len(self._pages) > 1

    def _decode(self, frame, pixels):
        if self._document is None:
            return jb2.decode(self._jbig2, max_pixels=_pixel_limit(pixels), name=self._name)
        return jb2.Page(*self._document.decode(frame, _pixel_limit(pixels)))

    def _select(self, frame):
        """Makes `frame` the current page: its size, resolution and pixels still to decode."""
        page = self._pages[frame]
        height = page.height
        self._decoded = None
        if page.height is None:
            # A striped page of unknown height: its size is known once it is decoded, within
            # Pillow's bound.
            self._decoded = self._decode(frame, _pixel_limit(0))
            height = self._decoded.shape[0]
        self._size = (page.width, height)
        self.info.pop("dpi", None)
        if page.dpi != (0, 0):
            self.info["dpi"] = page.dpi
        self._frame = frame
        self.tile = [("jbig2", (0, 0) + self.size, 0, None)]

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        self._select(frame)
        # Pillow checks the first page's size when it opens the file; the others here.
        Image._decompression_bomb_check(self.size)

    def tell(self):
        return self._frame

    def load(self):
        if self.tile:
            # Pillow checked the page's size; the decode bounds what the page is built from.
            black = self._decoded
            if black is None:
                black = self._decode(self._frame, self.size[0] * self.size[1])
            self._decoded = None
            self.im = Image.fromarray(numpy.logical_not(black)).im
            self.tile = []
            if len(self._pages) == 1:
                self._jbig2 = None
                if self._exclusive_fp and self.fp is not None:
                    self.fp.close()
                self.fp = None
        return Image.Image.load(self)


def _check_mode(image, which=""):
    if image.mode != "1":
        raise OSError(f'cannot write mode {image.mode}{which} as JBIG2 (convert it to "1" first)')


def _save(image, fp, filename):
    _check_mode(image)
    options = {key: image.encoderinfo[key] for key in _SAVE_OPTIONS if key in image.encoderinfo}
    fp.write(jb2.encode(image, **options))


def _frames(images):
    """The pixels and resolution of every frame of the images, in order (each image's current
    frame restored afterwards)."""
    frames = []
    for image in images:
        current = image.tell() if hasattr(image, "tell") else 0
        try:
            for frame in ImageSequence.Iterator(image):
                _check_mode(frame, f" (frame {len(frames)})")
                frames.append(jb2._pixels(frame))
        finally:
            if getattr(image, "n_frames", 1) > 1:
                image.seek(current)
    return frames


def _save_all(image, fp, filename):
    """save(..., save_all=True, append_images=[...]): every frame of the image and of the
    appended images as the pages of one JBIG2 file, as jb2 encode --symbols writes several
    inputs into one .jb2 (the pages share a global symbol dictionary; each page is symbol coded
    or the generic region alone, the smaller). One frame in all is written as save writes it."""
    frames = _frames([image] + list(image.encoderinfo.get("append_images", [])))
    options = {key: image.encoderinfo[key] for key in _SAVE_OPTIONS if key in image.encoderinfo}
    if len(frames) == 1:
        pixels, dpi = frames[0]
        fp.write(_jb2.encode(pixels, dpi, **options))
        return
    fp.write(_jb2.encode_pages(frames, **options))


Image.register_open(Jbig2ImageFile.format, Jbig2ImageFile, _accept)
Image.register_save(Jbig2ImageFile.format, _save)
Image.register_save_all(Jbig2ImageFile.format, _save_all)
Image.register_extensions(Jbig2ImageFile.format, [".jb2", ".jbig2", ".jbg2"])
