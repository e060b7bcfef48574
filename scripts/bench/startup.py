#!/usr/bin/python3
"""Whole-process time of short jb2 runs against jbig2dec: the start-up that a one-page
conversion pays.

    scripts/bench/startup.py [--runs N] [--jb2 PATH]... WORK_DIR

For each jb2 build given (e.g. one before and one after a change) and for jbig2dec, runs
`--version` and the decode of the first CCITT page (encoded into WORK_DIR by the first jb2) to
a PBM, in alternating rounds, and prints a Markdown table of the medians: wall time, processor
time (user + system) and the ratio to jbig2dec's decode.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def run_once(argv):
    """Wall and processor seconds of one process, its output discarded."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"startup.py: {' '.join(argv)} failed")
    return wall, usage.ru_utime + usage.ru_stime


def which(program):
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(folder, program)
        if os.access(path, os.X_OK):
            return path
    sys.exit(f"startup.py: {program} is missing")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--jb2", action="append", required=True,
                        help="a jb2 build; give several to compare them")
    parser.add_argument("work")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    page = os.path.join(args.work, "ccitt1.pbm")
    coded = os.path.join(args.work, "ccitt1.jb2")
    out = os.path.join(args.work, "out.pbm")
    if not os.path.exists(page):
        subprocess.run(["jbgtopbm", "/usr/share/jbigkit-testdata/ccitt1.jbg", page], check=True)
    subprocess.run([args.jb2[0], "encode", page, coded], check=True)

    jbig2dec = which("jbig2dec")
    commands = [("jbig2dec --version", [jbig2dec, "--version"]),
                ("jbig2dec decode", [jbig2dec, "-t", "pbm", "-o", out, coded])]
    for index, jb2 in enumerate(args.jb2):
        label = f"jb2 ({index + 1})" if len(args.jb2) > 1 else "jb2"
        commands += [(f"{label} --version", [jb2, "--version"]),
                     (f"{label} decode", [jb2, "decode", coded, out])]
    for _, argv in commands:  # warm-up
        run_once(argv)
    walls = {name: [] for name, _ in commands}
    cpus = {name: [] for name, _ in commands}
    for _ in range(args.runs):
        for name, argv in commands:
            wall, cpu = run_once(argv)
            walls[name].append(wall)
            cpus[name].append(cpu)

    reference = statistics.median(walls["jbig2dec decode"])
    for index, jb2 in enumerate(args.jb2):
        print(f"jb2 ({index + 1}): {jb2}", file=sys.stderr)
    print("| run | wall ms | processor ms | wall / jbig2dec decode |")
    print("|---|---:|---:|---:|")
    for name, _ in commands:
        wall = statistics.median(walls[name])
        cpu = statistics.median(cpus[name])
        print(f"| {name} | {wall * 1e3:.2f} | {cpu * 1e3:.2f} | {wall / reference:.2f} |")


if __name__ == "__main__":
    main()
