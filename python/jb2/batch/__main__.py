"""python3 -m jb2.batch [--scheduler tcp://HOST:PORT] -o DIR [options] IN...

Converts PBM, PNG and TIFF files to JBIG2 (or PDF) on a Dask cluster; without --scheduler, on a
local cluster of worker processes. A progress bar shows on a terminal; Ctrl-C stops the work
still queued and prints what was done. Exit status: 0 success, 1 a file failed, 2 wrong usage,
3 the cluster did not start, 130 interrupted.
"""

import argparse
import logging
import sys
import threading

import jb2
import jb2.batch


def _numbers(text):
    try:
        return [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"wants whole numbers separated by commas, not {text!r}")


def _workers(text):
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"wants at least 1 worker, not {text!r}")
    return count


def _template(text):
    if text == "auto":
        return text
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"wants 0, 1, 2, 3 or auto, not {text!r}")


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m jb2.batch",
        description="Converts PBM, PNG and TIFF files to JBIG2 or PDF on a Dask cluster, one task a "
                    "file, as jb2 encode -o DIR does.")
    parser.add_argument("inputs", nargs="+", metavar="IN")
    parser.add_argument("-o", "--output-dir", required=True, metavar="DIR",
                        help="where the outputs go (it must exist)")
    parser.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                        help="the Dask scheduler; without it, a local cluster of processes")
    parser.add_argument("-j", "--workers", type=_workers, metavar="N",
                        help="worker processes of the local cluster (default: one a processor)")
    parser.add_argument("--format", choices=jb2.batch.OUTPUT_FORMATS, default="jb2")
    parser.add_argument("--template", type=_template, default=0, help="0, 1, 2, 3 or auto")
    parser.add_argument("--at", type=_numbers, metavar="X,Y[,X,Y,X,Y,X,Y]")
    parser.add_argument("--optimize", "-O", choices=["fast", "max"], default=False,
                        metavar="[=max]", help="search for the smallest encoding (-O); "
                        "--optimize=max or -O2 searches wider")
    parser.add_argument("--tpgdon", action="store_true",
                        help="typical prediction (other JBIG2 readers may decode it otherwise)")
    parser.add_argument("--force", action="store_true", help="allow --tpgdon with PDF output")
    parser.add_argument("--symbols", action="store_true",
                        help="lossless symbol coding, kept when smaller than --optimize")
    parser.add_argument("--dpi", type=_numbers, metavar="X[,Y]",
                        help="resolution to record (default: the input's, else 72)")
    parser.add_argument("--threshold", type=int, default=50, metavar="N",
                        help="grey and colour pixels darker than N%% are black (default 50)")
    parser.add_argument("--max-pixels", type=int, default=jb2.DEFAULT_MAX_PIXELS, metavar="N",
                        help="refuse inputs of more than N pixels (default 2^30; 0: no limit)")
    parser.add_argument("--start-timeout", type=float, default=jb2.batch.DEFAULT_START_TIMEOUT,
                        metavar="S", help="seconds the local cluster may take to start "
                        "(default %(default)g)")
    parser.add_argument("-v", "--verbose", action="store_true", help="show Dask's logs")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary")
    return parser


class ProgressBar:
    """[#####.....] 12/40 files on standard error, redrawn in place as jb2 encode -o draws it,
    on a terminal only; lines reported meanwhile print above it."""

    WIDTH = 30

    def __init__(self, enabled):
        self.enabled = enabled and sys.stderr.isatty()
        self.state = None  # (done, total) once shown
        self.lock = threading.Lock()

    def report(self, line):
        with self.lock:
            self._clear()
            print(line, file=sys.stderr)
            self._draw()

    def show(self, done, total):
        with self.lock:
            self.state = (done, total)
            self._draw()

    def finish(self):
        with self.lock:
            self._clear()
            self.state = None

    def _clear(self):
        if self.enabled and self.state is not None:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()

    def _draw(self):
        if not self.enabled or self.state is None:
            return
        done, total = self.state
        filled = self.WIDTH if total == 0 else done * self.WIDTH // total
        bar = "#" * filled + "." * (self.WIDTH - filled)
        sys.stderr.write(f"\r\033[K[{bar}] {done}/{total} files")
        sys.stderr.flush()


# --optimize alone and -O mean the fast search, -O2 the wide one, as for jb2 encode.
_OPTIMIZE_SPELLINGS = {"--optimize": "--optimize=fast", "-O": "--optimize=fast",
                       "-O2": "--optimize=max"}


def main(argv=None):
    parser = _parser()
    argv = sys.argv[1:] if argv is None else list(argv)
    if "--" in argv:
        end = argv.index("--")
        argv = [_OPTIMIZE_SPELLINGS.get(arg, arg) for arg in argv[:end]] + argv[end:]
    else:
        argv = [_OPTIMIZE_SPELLINGS.get(arg, arg) for arg in argv]
    args = parser.parse_args(argv)
    options = {"template": args.template, "at": args.at, "optimize": args.optimize,
               "tpgdon": args.tpgdon, "force": args.force, "dpi": args.dpi,
               "threshold": args.threshold, "max_pixels": args.max_pixels,
               "symbols": args.symbols}
    if args.dpi is not None and len(args.dpi) == 1:
        options["dpi"] = args.dpi[0]

    if not args.verbose:
        # The client's own messages (a worker lost, a connection closed, keys cancelled by
        # Ctrl-C, and the event loop's timeouts of connections dropped on the way out) stay out
        # of the way: failures are reported file by file.
        for name in ("distributed", "asyncio", "tornado"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    bar = ProgressBar(not args.quiet)

    def report(failure):
        bar.report(f"jb2: {failure.message}")

    run = dict(format=args.format, on_failure=report, on_progress=bar.show, **options)
    try:
        if args.scheduler:
            from distributed import Client

            with Client(args.scheduler, timeout=args.start_timeout) as client:
                summary = jb2.batch.convert(args.inputs, args.output_dir, client, **run)
        else:
            summary = jb2.batch.convert(args.inputs, args.output_dir, workers=args.workers,
                                        start_timeout=args.start_timeout,
                                        verbose=args.verbose, **run)
    except (TypeError, ValueError) as error:
        bar.finish()
        print(f"jb2: {error}", file=sys.stderr)
        return 2
    except jb2.batch.ClusterStartError as error:
        bar.finish()
        print(error, file=sys.stderr)
        return 3
    except OSError as error:  # the scheduler does not answer
        bar.finish()
        print(f"jb2 batch: cannot reach the scheduler {args.scheduler}: {error}",
              file=sys.stderr)
        return 3
    except KeyboardInterrupt as interrupt:
        bar.finish()
        summary = getattr(interrupt, "summary", None)
        print(summary if summary is not None else "jb2 batch: interrupted", file=sys.stderr)
        return 130
    bar.finish()
    if not args.quiet:
        print(summary, file=sys.stderr)
    return 0 if summary.ok else 1


if __name__ == "__main__":
    sys.exit(main())
