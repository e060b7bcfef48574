"""Converts many image files (PBM, PNG, TIFF) to JBIG2 or PDF on a Dask cluster, each task a
few files.

    summary = jb2.batch.convert(["a.png", "b.pbm"], "out", client=client, template="auto")
    print(summary)            # counts, sizes and ratio; summary.failures lists each failure

Each worker writes its outputs under a temporary name and renames them when complete, so a
worker that dies mid-file leaves no partial output, and Dask's retry of the task (after a
worker's death) writes the file; the temporary files of such attempts are removed at the end.
Without a client, a local cluster of worker processes on 127.0.0.1 does the work (see
LocalCluster). Paths are made absolute here, on the client, so the workers need the jb2
package importable and the files under the same absolute paths as the client.
"""

from __future__ import annotations

import dataclasses
import os
import re
import time
from typing import Any, Callable, Iterable, Optional

import jb2
from jb2 import _jb2

from ._cluster import DEFAULT_START_TIMEOUT, ClusterStartError, LocalCluster, usable_processors

__all__ = ["convert", "Summary", "Failure", "LocalCluster", "ClusterStartError",
           "OUTPUT_FORMATS", "DEFAULT_START_TIMEOUT"]

OUTPUT_FORMATS = ("jb2", "pdf")
_CONVERT_OPTIONS = ("template", "at", "optimize", "tpgdon", "dpi", "force", "threshold",
                    "max_pixels", "symbols")


@dataclasses.dataclass(frozen=True)
class Failure:
    input: str
    message: str  # a sentence naming the file, as jb2 prints it


@dataclasses.dataclass
class Summary:
    files: int = 0
    outputs: list[str] = dataclasses.field(default_factory=list)  # the files written
    failures: list[Failure] = dataclasses.field(default_factory=list)  # one for each input
    pixels: int = 0
    bytes_in: int = 0
    bytes_out: int = 0
    seconds: float = 0.0
    done: int = 0  # files done, failed ones included: below files when interrupted
    interrupted: bool = False

    @property
    def ok(self) -> bool:
        return not self.failures and not self.interrupted

    def __str__(self):
        ratio = f"{self.bytes_in / self.bytes_out:.2f}:1" if self.bytes_out else "-"
        noun = "file" if self.files == 1 else "files"
        files = (f"interrupted, {self.done:,} of {self.files:,} {noun} done"
                 if self.interrupted else f"{self.files:,} {noun}")
        return (f"jb2 batch: {files} ({len(self.failures)} failed), "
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


def _convert_files(jobs, out_dir, format, options):
    """The task: _convert_file for each (input, stem). Several files a task spread the cost
    of scheduling a task over them."""
    return [_convert_file(input, out_dir, stem, format, options) for input, stem in jobs]


def _paths(inputs):
    """The inputs as absolute paths, resolved here: the workers may run in other folders."""
    if isinstance(inputs, (str, bytes, os.PathLike)):
        raise TypeError(f"inputs wants a list of paths, not one {type(inputs).__name__}; for "
                        "one file give [path]")
    try:
        paths = list(inputs)
    except TypeError:
        raise TypeError(f"inputs wants a list of paths, not {type(inputs).__name__}") from None
    for path in paths:
        if not isinstance(path, (str, bytes, os.PathLike)):
            raise TypeError(f"inputs wants paths (str or os.PathLike), not "
                            f"{type(path).__name__}: {path!r}")
    return [os.path.abspath(os.fsdecode(path)) for path in paths]


def _output_folder(out_dir):
    """The output folder as an absolute path, checked before any work is sent."""
    if not isinstance(out_dir, (str, bytes, os.PathLike)):
        raise TypeError(f"out_dir wants a path, not {type(out_dir).__name__}")
    out_dir = os.path.abspath(os.fsdecode(out_dir))
    # As jb2 encode -o DIR: the folder is created, with its parents, unless it exists.
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as error:
        raise ValueError(f"{out_dir}: cannot create the folder: {error.strerror}") from None
    if not os.access(out_dir, os.W_OK | os.X_OK):
        raise ValueError(f"{out_dir}: cannot create files in this folder (no permission)")
    return out_dir


def _plan(inputs, out_dir, format):
    """(input, stem) for each input, refusing two inputs that would write the same names."""
    if format not in OUTPUT_FORMATS:
        raise ValueError(f"format is jb2 or pdf, not {format!r}")
    jobs, writers = [], {}
    for input in inputs:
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


def local_cluster(workers: Optional[int] = None, *, start_timeout: float = DEFAULT_START_TIMEOUT,
                  verbose: bool = False) -> LocalCluster:
    """A LocalCluster: a scheduler in this process and worker processes on 127.0.0.1."""
    return LocalCluster(workers, start_timeout=start_timeout, verbose=verbose)


def _chunks(jobs, workers):
    """The jobs in tasks of several files, which spreads the scheduling of a task (a few
    milliseconds of the scheduler's and the client's time) over them: about four tasks a
    worker, so that the last tasks still spread over the workers, and at most 8 files a task,
    so that progress shows and Ctrl-C finds most finished files counted."""
    size = max(1, min(8, len(jobs) // (4 * max(1, workers))))
    return [jobs[start:start + size] for start in range(0, len(jobs), size)]


def _worker_count(client):
    try:
        return len(client.scheduler_info()["workers"])
    except Exception:  # the scheduler does not answer yet: tasks of one file are safe
        return usable_processors()


def _run(client, jobs, out_dir, format, options, on_failure, on_progress, summary):
    from distributed import as_completed

    chunks = _chunks(jobs, _worker_count(client))
    futures = [client.submit(_convert_files, chunk, out_dir, format, options, pure=False)
               for chunk in chunks]
    chunk_of = {future.key: chunk for future, chunk in zip(futures, chunks)}
    try:
        for future in as_completed(futures):
            try:
                results = future.result()
            except Exception as error:  # the task could not run: its workers died (KilledWorker)
                results = [{"ok": False, "input": input,
                            "message": f"{input}: not converted: {error!r}"}
                           for input, _ in chunk_of[future.key]]
            for result in results:
                _count(summary, result, on_failure)
            if on_progress is not None:
                on_progress(summary.done, summary.files)
    except KeyboardInterrupt:
        summary.interrupted = True
        client.cancel(futures)
        raise
    finally:
        order = {input: index for index, (input, _) in enumerate(jobs)}
        summary.failures.sort(key=lambda failure: order[failure.input])
        summary.outputs.sort()
        if not summary.interrupted:
            _remove_leftovers(out_dir, {stem for _, stem in jobs}, "." + format)


def _count(summary, result, on_failure):
    summary.done += 1
    if result["ok"]:
        summary.outputs.extend(result["outputs"])
        summary.pixels += result["pixels"]
        summary.bytes_in += result["bytes_in"]
        summary.bytes_out += result["bytes_out"]
        return
    failure = Failure(result["input"], result["message"])
    summary.failures.append(failure)
    if on_failure is not None:
        on_failure(failure)


def convert(inputs: Iterable[jb2.PathLike], out_dir: jb2.PathLike, client: Any = None, *,
            format: str = "jb2", workers: Optional[int] = None,
            on_failure: Optional[Callable[[Failure], None]] = None,
            on_progress: Optional[Callable[[int, int], None]] = None,
            start_timeout: float = DEFAULT_START_TIMEOUT, verbose: bool = False,
            **options: Any) -> Summary:
    """Converts each input (PBM, PNG, TIFF) into out_dir as jb2 encode -o does.

    inputs: a list (or any iterable) of paths; each becomes out_dir/STEM.jb2, or with
    format="pdf" STEM.pdf holding all its pages; a JBIG2 output of an input of several pages is
    STEM-0001.jb2, STEM-0002.jb2 ... Relative paths are taken from this process's folder.
    out_dir: an existing folder.
    client: a distributed.Client; None starts a LocalCluster of `workers` processes (default:
    one a processor this process may run on) for this call, waiting at most start_timeout seconds for it (verbose: with
    Dask's logs).
    on_failure: called with each Failure as it happens; on_progress: with (files done, files).
    options: jb2.convert's (template, at, optimize, tpgdon, dpi, force, threshold, max_pixels,
    symbols),
    checked before any work is sent. Returns a Summary; a file that fails does not stop the
    others. On KeyboardInterrupt the work still queued is cancelled and the KeyboardInterrupt
    carries the Summary of what was done as its ``summary``.
    """
    paths = _paths(inputs)
    out_dir = _output_folder(out_dir)
    jobs = _plan(paths, out_dir, format)
    _check_options(options, format)
    started = time.monotonic()
    summary = Summary(files=len(jobs))
    try:
        if client is not None:
            _run(client, jobs, out_dir, format, options, on_failure, on_progress, summary)
        else:
            from distributed import Client

            try:
                with local_cluster(workers, start_timeout=start_timeout,
                                   verbose=verbose) as cluster, Client(cluster) as local:
                    _run(local, jobs, out_dir, format, options, on_failure, on_progress,
                         summary)
            finally:
                if summary.interrupted:  # the workers are stopped: nothing writes any more
                    _remove_leftovers(out_dir, {stem for _, stem in jobs}, "." + format)
    except KeyboardInterrupt as interrupt:
        summary.interrupted = True
        summary.seconds = time.monotonic() - started
        interrupt.summary = summary
        raise
    summary.seconds = time.monotonic() - started
    return summary
