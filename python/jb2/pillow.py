"""A Pillow plugin for JBIG2 files: ``import jb2.pillow``, then

    image = Image.open("page.jb2")     # mode "1", info["dpi"] when the file records one
    image.save("copy.jb2")             # or save(f, format="JBIG2", template=1, optimize=True)

Saving takes write's options as keywords (template, at, optimize, tpgdon, dpi) and images of
mode "1". Opening reads the whole file, and decodes it on first use of the pixels; Pillow's
Image.MAX_IMAGE_PIXELS guards against decompression bombs, as for any format.
"""

import os

import numpy
from PIL import Image, ImageFile

import jb2

#: The JBIG2 file header's ID string (T.88 D.4.1).
_ID_STRING = b"\x97JB2\r\n\x1a\n"
_SAVE_OPTIONS = ("template", "at", "optimize", "tpgdon", "dpi")


def _accept(prefix):
    return prefix[: len(_ID_STRING)] == _ID_STRING


class Jbig2ImageFile(ImageFile.ImageFile):
    format = "JBIG2"
    format_description = "JBIG2 generic region (ITU-T T.88)"

    def _open(self):
        self._jbig2 = self.fp.read()
        if not _accept(self._jbig2):
            raise SyntaxError("not a JBIG2 file")
        # Messages name the file, as Pillow's own do.
        self._name = (os.fsdecode(self.filename) if self.filename
                      else jb2._stream_name(self.fp, "the JBIG2 data"))
        described = jb2.info(self._jbig2, name=self._name)
        self.mode = "1"
        self._size = (described.width, described.height)
        if described.dpi != (0, 0):
            self.info["dpi"] = described.dpi
        self.tile = [("jbig2", (0, 0) + self.size, 0, None)]

    # The filter reads files of one page. A file of several pages will open with n_frames pages
    # and seek(n) to each once the host library decodes such files (the hook: count the pages
    # in _open and decode page n in load).
    n_frames = 1
    is_animated = False

    def seek(self, frame):
        if not self._seek_check(frame):
            return

    def tell(self):
        return 0

    def load(self):
        if self.tile:
            # Pillow checked the size against its own limit when it opened the file.
            black = jb2.decode(self._jbig2, max_pixels=0, name=self._name)
            self.im = Image.fromarray(numpy.logical_not(black)).im
            self.tile = []
            self._jbig2 = None
            if self._exclusive_fp and self.fp is not None:
                self.fp.close()
            self.fp = None
        return Image.Image.load(self)


def _save(image, fp, filename):
    if image.mode != "1":
        raise OSError(f'cannot write mode {image.mode} as JBIG2 (convert it to "1" first)')
    options = {key: image.encoderinfo[key] for key in _SAVE_OPTIONS if key in image.encoderinfo}
    fp.write(jb2.encode(image, **options))


Image.register_open(Jbig2ImageFile.format, Jbig2ImageFile, _accept)
Image.register_save(Jbig2ImageFile.format, _save)
Image.register_extensions(Jbig2ImageFile.format, [".jb2", ".jbig2", ".jbg2"])
