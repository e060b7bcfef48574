#!/usr/bin/python3
"""jb2.batch against `jb2 encode -o DIR -j N` on the same files, and jb2.write against
jb2.convert of the same page.

    scripts/bench/python_batch.py [--jb2 PATH] [--python-dir DIR] [--runs N] [--copies N]
                                  [--workers 1,2,4,8] [--work DIR]

The files: the eight CCITT fax pages of jbigkit-testdata (1728 x 2376), as PBM, each --copies
times (default 30: 240 files). For each worker count N: `jb2 encode -q -o DIR -j N` of all files
(a whole process, its start included), and jb2.batch.convert of the same files on a local
cluster of N workers that is already up (the cluster's start is reported apart). Each figure is
the median of --runs runs, the two sides in alternating rounds after a warm-up round. Prints a
Markdown table: seconds, files per second, and the batch's throughput as a share of the
command's. Then jb2.write of the first page from a bool array against jb2.convert of its PBM,
and numpy.packbits of the array, in milliseconds (medians of 41 runs).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))


def find_build(given, relative):
    if given:
        return given
    for preset in ("default", "ci"):
        path = os.path.join(ROOT, "build", preset, relative)
        if os.path.exists(path):
            return path
    sys.exit(f"python_batch.py: no {relative}; build the default preset or give its path")


def make_pages(work, copies):
    pages = os.path.join(work, "pages")
    os.makedirs(pages, exist_ok=True)
    originals = []
    for number in range(1, 9):
        pbm = os.path.join(pages, f"ccitt{number}.pbm")
        subprocess.run(["jbgtopbm", f"/usr/share/jbigkit-testdata/ccitt{number}.jbg", pbm],
                       check=True)
        originals.append(pbm)
    files = []
    for copy in range(copies):
        for original in originals:
            name = os.path.join(pages, f"c{copy:03d}-{os.path.basename(original)}")
            if not os.path.exists(name):
                os.link(original, name)
            files.append(name)
    return files


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def time_command(jb2, files, out, workers):
    fresh(out)
    started = time.perf_counter()
    subprocess.run([jb2, "encode", "-q", "-o", out, "-j", str(workers), *files], check=True)
    return time.perf_counter() - started


def time_batch(batch, client, files, out):
    fresh(out)
    started = time.perf_counter()
    summary = batch.convert(files, out, client)
    seconds = time.perf_counter() - started
    if not summary.ok:
        sys.exit(f"python_batch.py: the batch failed: {summary.failures[:3]}")
    return seconds


def median_ms(call, runs=41):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return 1000 * statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jb2")
    parser.add_argument("--python-dir", help="the folder holding the jb2 package")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--copies", type=int, default=30)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--work")
    args = parser.parse_args()
    jb2_command = find_build(args.jb2, "cli/jb2")
    sys.path.insert(0, find_build(args.python_dir, "python"))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [sys.path[0]] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    import numpy
    from distributed import Client

    import jb2
    import jb2.batch

    work = args.work or tempfile.mkdtemp(prefix="jb2-batch-bench-")
    try:
        files = make_pages(work, args.copies)
        out = os.path.join(work, "out")
        print(f"{len(files)} files, {args.runs} runs each, medians\n")
        print("| workers | `jb2 encode -o -j N` s | files/s | batch s | files/s | batch / command "
              "| cluster start s |")
        print("|---|---|---|---|---|---|---|")
        for workers in map(int, args.workers.split(",")):
            started = time.perf_counter()
            with jb2.batch.local_cluster(workers) as cluster, Client(cluster) as client:
                start = time.perf_counter() - started
                time_command(jb2_command, files, out, workers)
                time_batch(jb2.batch, client, files, out)
                command, batch = [], []
                for _ in range(args.runs):
                    command.append(time_command(jb2_command, files, out, workers))
                    batch.append(time_batch(jb2.batch, client, files, out))
            c, b = statistics.median(command), statistics.median(batch)
            print(f"| {workers} | {c:.3f} | {len(files) / c:.0f} | {b:.3f} | {len(files) / b:.0f} "
                  f"| {c / b:.2f} | {start:.2f} |")

        with open(files[0], "rb") as source:
            data = source.read()
        magic, width, height, rows = data.split(maxsplit=3)
        width, height = int(width), int(height)
        packed = numpy.frombuffer(rows, dtype=numpy.uint8).reshape(height, (width + 7) // 8)
        page = numpy.unpackbits(packed, axis=1)[:, :width].astype(bool)
        target = os.path.join(work, "one.jb2")
        write = median_ms(lambda: jb2.write(target, page))
        convert = median_ms(lambda: jb2.convert(files[0], target))
        packbits = median_ms(lambda: numpy.packbits(page, axis=1))
        print(f"\njb2.write of a {width} x {height} array: {write:.1f} ms; jb2.convert of its "
              f"PBM: {convert:.1f} ms (write / convert {write / convert:.2f}); "
              f"numpy.packbits: {packbits:.2f} ms")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
