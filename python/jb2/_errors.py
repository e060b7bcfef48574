"""The exception the jb2 module raises when the host library or the filter refuses."""


class Error(OSError):
    """A file or image the filter or the host library refused, or could not read or write.

    An OSError, as Pillow raises for a file it cannot read, so ``except OSError`` around
    ``Image.open`` and ``load()`` catches it too. ``status`` is the filter's status code
    (negative, e.g. -9 for FLT_ERR_FORMAT) when the filter refused, else 0; ``message`` is the
    sentence ``jb2`` prints, naming the file.
    """

    def __init__(self, message, status=0):
        # One argument: OSError reads two as (errno, strerror).
        super().__init__(message)
        self.message = message
        self.status = status

    def __str__(self):
        return self.message

    def __reduce__(self):
        # Whole across processes (Dask's workers), status included.
        return type(self), (self.message, self.status)
