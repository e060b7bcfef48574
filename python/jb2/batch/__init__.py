"""Converts many image files (PBM, PNG, TIFF) to JBIG2 or PDF on a Dask cluster, one task a
file.

    summary = jb2.batch.convert(["a.png", "b.pbm"], "out", client=client, template="auto")
    print(summary)            # counts, sizes and ratio; summary.failures lists each failure

Each worker writes its outputs under a temporary name and renames them when complete, so a
worker that dies mid-file leaves no partial output, and Dask's retry of the task (after a
worker's death) writes the file; the temporary files of such attempts are removed at the end.
Without a client, a local cluster of worker processes on 127.0.0.1 does the work. The workers
need the jb2 package importable, and the inputs and the output directory under the same paths
as the client.
"""

import dataclasses
import os
import re
import time

import jb2
from jb2 import _jb2

__all__ = ["convert", "Summary", "Failure", "OUTPUT_FORMATS"]

OUTPUT_FORMATS = ("jb2", "pdf")
_CONVERT_OPTIONS = ("template", "at", "optimize", "tpgdon", "dpi", "force", "threshold",
                    "max_pixels")


@dataclasses.dataclass(frozen=True)
class Failure:
    input: str
    message: str  # a sentence naming the file, as jb2 prints it


@dataclasses.dataclass
class Summary:
    files: int = 0
    outputs: list = dataclasses.field(default_factory=list)  # the files written
    failures: list = dataclasses.field(default_factory=list)  # Failure for each input
    pixels: int = 0
    bytes_in: int = 0
    bytes_out: int = 0
    seconds: float = 0.0

    @property
    def ok(self):
        return not self.failures

    def __str__(self):
        ratio = f"{self.bytes_in / self.bytes_out:.2f}:1" if self.bytes_out else "-"
        return (f"jb2 batch: {self.files:,} files ({len(self.failures)} failed), "
                f"{self.pixels:,} pixels, {self.bytes_in:,} bytes in, {self.bytes_out:,} bytes "
                f"out, ratio {ratio}, {self.seconds:.2f} s")


def _page_names(stem, pages, extension):
    """STEM.jb2 for one page; STEM-0001.jb2, STEM-0002.jb2 ... for several, as jb2 encode -o
    names them."""
    if pages == 1:
        return [stem + extension]
    return [f"{stem}-{page + 1:04d}{extension}" for page in range(pages)]


def _remove_leftovers(out_dir, stems, extension):
    """Removes the temporary files that attempts cut short (a worker killed mid-file) left
    beside the outputs of these stems: .NAME.tmp-PID-N-N, as the host library names them."""
    pattern = re.compile(r"\.(.+?)(-\d{4})?" + re.escape(extension) + r"\.tmp-\d+-\d+-\d+")
    for entry in os.scandir(out_dir):
        match = pattern.fullmatch(entry.name)
        ours = match and (match.group(1) in stems or
                          (match.group(2) and match.group(1) + match.group(2) in stems))
        if ours and entry.is_file(follow_symlinks=False):
            try:
                os.unlink(entry.path)
            except FileNotFoundError:
                pass


def _convert_file(input, out_dir, stem, format, options):
    """The task: every page of one input into out_dir. Returns a dict, never raises for a bad
    file, so that Dask retries only what a worker's death cut short."""
    result = {"input": input, "ok": False, "message": "", "outputs": [], "pixels": 0,
              "bytes_in": 0, "bytes_out": 0}
    try:
        pages = jb2.page_count(input)
        if format == "pdf":  # every page in one PDF
            conversions = [(None, stem + ".pdf")]
        else:
            conversions = list(enumerate(_page_names(stem, pages, ".jb2")))
        for page, name in conversions:
            output = os.path.join(out_dir, name)
            encoded = jb2.convert(input, output, page=page, **options)
            result["outputs"].append(output)
            result["pixels"] += encoded.pixels
            result["bytes_out"] += encoded.bytes
        result["bytes_in"] = os.path.getsize(input)
    except (jb2.Error, OSError) as error:
        # The input failed as a whole: no page of it stays behind as if it were done.
        for output in result["outputs"]:
            try:
                os.unlink(output)
            except FileNotFoundError:
                pass
        result["outputs"] = []
        result["message"] = str(error) if isinstance(error, jb2.Error) else f"{input}: {error}"
        return result
    result["ok"] = True
    return result


def _plan(inputs, out_dir, format):
    """(input, stem) for each input, refusing two inputs that would write the same names."""
    if format not in OUTPUT_FORMATS:
        raise ValueError(f"format is jb2 or pdf, not {format!r}")
    # As jb2 encode -o DIR: the directory is created, with its parents, unless it exists.
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as error:
        raise ValueError(f"{out_dir}: cannot create the directory: {error.strerror}") from None
    jobs, writers = [], {}
    for input in inputs:
        input = os.fsdecode(input)
        stem = os.path.splitext(os.path.basename(input))[0]
        for name in _output_names(input, stem, format):
            if name in writers:
                raise ValueError(f"{writers[name]} and {input} would both be written to "
                                 f"{os.path.join(out_dir, name)}; give them different "
                                 "names or use separate runs")
            writers[name] = input
        jobs.append((input, stem))
    return jobs


def _output_names(input, stem, format):
    """The names an input's conversion writes: a multi-page input to JBIG2 writes one a page
    (STEM-0001.jb2 ...), which may meet another input's STEM.jb2. An input whose pages cannot
    be counted here is taken as one page: its task reports why it fails."""
    if format == "pdf":
        return [stem + ".pdf"]
    try:
        pages = jb2.page_count(input)
    except jb2.Error:
        pages = 1
    return _page_names(stem, pages, ".jb2")


def _check_options(options, format):
    unknown = sorted(set(options) - set(_CONVERT_OPTIONS))
    if unknown:
        raise TypeError(f"convert got unknown options: {', '.join(unknown)}")
    if format == "pdf" and options.get("tpgdon") and not options.get("force"):
        raise ValueError("tpgdon is refused for PDF output: PDF readers follow T.88's context "
                         "numbering and may decode typical prediction into other pixels; leave "
                         "it out, or add force=True if only this filter reads the PDFs")
    _jb2.check_convert_options(**options)


def local_cluster(workers=None):
    """A cluster of worker processes on this machine, listening on 127.0.0.1 only."""
    from distributed import LocalCluster

    # The scheduler and each worker also serve HTTP (health checks; a dashboard where Bokeh is
    # installed): on free loopback ports too, not on 8787 or every interface.
    return LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                        processes=True, host="127.0.0.1", dashboard_address=None,
                        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                        worker_dashboard_address="127.0.0.1:0")


def _run(client, jobs, out_dir, format, options, on_failure):
    from distributed import as_completed

    summary = Summary(files=len(jobs))
    futures = [client.submit(_convert_file, input, out_dir, stem, format, options, pure=False)
               for input, stem in jobs]
    inputs = {future.key: input for future, (input, _) in zip(futures, jobs)}
    for future in as_completed(futures):
        try:
            result = future.result()
        except Exception as error:  # the task could not run: its workers died (KilledWorker)
            result = {"ok": False, "input": inputs[future.key],
                      "message": f"{inputs[future.key]}: not converted: {error!r}"}
        if result["ok"]:
            summary.outputs.extend(result["outputs"])
            summary.pixels += result["pixels"]
            summary.bytes_in += result["bytes_in"]
            summary.bytes_out += result["bytes_out"]
        else:
            failure = Failure(result["input"], result["message"])
            summary.failures.append(failure)
            if on_failure is not None:
                on_failure(failure)
    order = {input: index for index, (input, _) in enumerate(jobs)}
    summary.failures.sort(key=lambda failure: order[failure.input])
    summary.outputs.sort()
    _remove_leftovers(out_dir, {stem for _, stem in jobs}, "." + format)
    return summary


def convert(inputs, out_dir, client=None, *, format="jb2", workers=None, on_failure=None,
            **options):
    """Converts each input (PBM, PNG, TIFF) into out_dir as jb2 encode -o does.

    inputs: paths; each becomes out_dir/STEM.jb2, or with format="pdf" STEM.pdf holding all its
    pages; a JBIG2 output of an input of several pages is STEM-0001.jb2, STEM-0002.jb2 ...
    client: a distributed.Client; None starts a local cluster of `workers` processes (default:
    one a processor) for this call.
    on_failure: called with each Failure as it happens.
    options: jb2.convert's (template, at, optimize, tpgdon, dpi, force, threshold, max_pixels),
    checked before any work is sent. Returns a Summary; a file that fails does not stop the
    others.
    """
    jobs = _plan(inputs, out_dir, format)
    _check_options(options, format)
    started = time.monotonic()
    if client is not None:
        summary = _run(client, jobs, out_dir, format, options, on_failure)
    else:
        from distributed import Client

        with local_cluster(workers) as cluster, Client(cluster) as local:
            summary = _run(local, jobs, out_dir, format, options, on_failure)
    summary.seconds = time.monotonic() - started
    return summary
