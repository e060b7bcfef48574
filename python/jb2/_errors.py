"""The exception the jb2 module raises when the host library or the filter refuses."""


class Error(Exception):
    """A file or image the filter or the host library refused, or could not read or write.

    ``status`` is the filter's status code (negative, e.g. -9 for FLT_ERR_FORMAT) when the
    filter refused, else 0; ``message`` is the sentence ``jb2`` prints, naming the file.
    """

    def __init__(self, message, status=0):
        super().__init__(message, status)
        self.message = message
        self.status = status

    def __str__(self):
        return self.message
