"""python3 -m jb2.batch [--scheduler tcp://HOST:PORT] -o DIR [options] IN...

Converts PBM, PNG and TIFF files to JBIG2 (or PDF) on a Dask cluster; without --scheduler, on a
local cluster of worker processes. Exit status: 0 success, 1 a file failed, 2 wrong usage.
"""

import argparse
import sys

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
    parser.add_argument("-q", "--quiet", action="store_true", help="no summary")
    return parser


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

    def report(failure):
        print(f"jb2: {failure.message}", file=sys.stderr)

    try:
        if args.scheduler:
            from distributed import Client

            with Client(args.scheduler) as client:
                summary = jb2.batch.convert(args.inputs, args.output_dir, client,
                                            format=args.format, on_failure=report, **options)
        else:
            summary = jb2.batch.convert(args.inputs, args.output_dir, format=args.format,
                                        workers=args.workers, on_failure=report, **options)
    except (TypeError, ValueError) as error:
        print(f"jb2: {error}", file=sys.stderr)
        return 2
    if not args.quiet:
        print(summary, file=sys.stderr)
    return 0 if summary.ok else 1


if __name__ == "__main__":
    sys.exit(main())
