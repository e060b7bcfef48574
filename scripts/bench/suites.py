#!/usr/bin/python3
"""Whole-process decode time and peak memory of jb2 against jbig2dec on JBIG2 files.

    scripts/bench/suites.py [--runs N] [--jb2 PATH] FILE...

Each file is decoded to a PBM by `jb2 decode FILE OUT.pbm` and `jbig2dec -t pbm -o OUT.pbm
FILE`, in alternating rounds; prints a Markdown table of the median wall times, the ratio
jb2 / jbig2dec and the peak resident sizes (ru_maxrss) of each side.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time


def run_once(argv):
    """Wall seconds of one process, its output discarded, and its exit status."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, _ = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(devnull)
    return wall, os.waitstatus_to_exitcode(status)


def peak_kib(argv, scratch):
    """Peak resident size of the process, measured by GNU time (a spawned process's own
    ru_maxrss would count the parent's pages it shared before exec)."""
    report = os.path.join(scratch, "time.txt")
    devnull = os.open(os.devnull, os.O_WRONLY)
    timed = ["/usr/bin/time", "-f", "%M", "-o", report] + argv
    pid = os.posix_spawn(timed[0], timed, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    os.waitpid(pid, 0)
    os.close(devnull)
    with open(report) as text:
        return int(text.read().split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--jb2", default="build/default/cli/jb2")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    jbig2dec = "/usr/bin/jbig2dec"
    if not os.access(jbig2dec, os.X_OK):
        sys.exit("suites.py: jbig2dec is missing (apt-get install jbig2dec)")
    scratch = tempfile.mkdtemp()
    out = os.path.join(scratch, "out.pbm")
    print("| file | jb2 ms | jbig2dec ms | ratio | jb2 peak MB | jbig2dec peak MB |")
    print("|---|---|---|---|---|---|")
    for path in args.files:
        sides = {"jb2": [os.path.abspath(args.jb2), "decode", path, out],
                 "jbig2dec": [jbig2dec, "-t", "pbm", "-o", out, path]}
        walls = {side: [] for side in sides}
        failed = set()
        for _ in range(args.runs):
            for side, argv in sides.items():
                wall, status = run_once(argv)
                if status != 0:
                    failed.add(side)
                walls[side].append(wall)
        peaks = {side: peak_kib(argv, scratch) for side, argv in sides.items()}
        ms = {side: statistics.median(walls[side]) * 1000 for side in sides}
        note = "".join(f" ({side} failed)" for side in sorted(failed))
        print(f"| {os.path.basename(path)}{note} | {ms['jb2']:.1f} | {ms['jbig2dec']:.1f} | "
              f"{ms['jb2'] / ms['jbig2dec']:.2f} | {peaks['jb2'] / 1024:.1f} | "
              f"{peaks['jbig2dec'] / 1024:.1f} |")


if __name__ == "__main__":
    main()
