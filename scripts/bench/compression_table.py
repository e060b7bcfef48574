#!/usr/bin/python3
"""Encodes each image with jb2 and its peers, and prints bytes and times as a Markdown table.

Each command runs --runs times (after one warm-up run) and its median whole-process time is
reported. The summary gives what docs/performance.md's compression targets measure: the
geometric mean over the halftones of bytes against JBIG-KIT's best (the smaller of
`pbmtojbg -q` and `pbmtojbg -q -m 127`), the mean saving on the text and fax pages, and each
image coded larger than the default encoding or than JBIG-KIT's best.
"""
import argparse
import math
import os
import statistics
import subprocess
import sys
import time


def encoders(jb2):
    """(column, command builder) for every coder in the table; {i} input, {o} output."""
    return [
        ("jb2", [jb2, "encode", "-q", "{i}", "{o}.jb2"]),
        ("auto", [jb2, "encode", "-q", "--template", "auto", "{i}", "{o}.jb2"]),
        ("-O", [jb2, "encode", "-q", "-O", "{i}", "{o}.jb2"]),
        ("-O2", [jb2, "encode", "-q", "-O2", "{i}", "{o}.jb2"]),
        ("jbig", ["pbmtojbg", "{i}", "{o}.jbg"]),
        ("jbig -q", ["pbmtojbg", "-q", "{i}", "{o}.jbg"]),
        ("jbig -q -m 127", ["pbmtojbg", "-q", "-m", "127", "{i}", "{o}.jbg"]),
        ("G4", ["pamtotiff", "-g4", "-output", "{o}.tif", "{i}"]),
    ]


def run(argv):
    start = time.perf_counter()
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(argv)}\n{result.stderr.decode()}")
    return time.perf_counter() - start


def measure(command, image, out, runs):
    argv = [part.replace("{i}", image).replace("{o}", out) for part in command]
    written = next(part for part in argv if part.startswith(out))
    times = []
    for _ in range(runs + 1):
        # pamtotiff adds an image to an existing file: every run starts without one.
        if os.path.exists(written):
            os.remove(written)
        times.append(run(argv))
    return os.path.getsize(written), statistics.median(times[1:])


def shape(path):
    with open(path, "rb") as f:
        fields = f.read(64).split()
    return f"{int(fields[1])}x{int(fields[2])}"


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jb2", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--text", nargs="*", default=[])
    parser.add_argument("--halftone", nargs="*", default=[])
    parser.add_argument("--other", nargs="*", default=[])
    args = parser.parse_args()

    coders = encoders(args.jb2)
    names = [name for name, _ in coders]
    groups = [("text", p) for p in args.text] + [("halftone", p) for p in args.halftone]
    groups += [("other", p) for p in args.other]
    print("| image | kind | " + " | ".join(f"{n} bytes" for n in names) +
          " | -O / jbig best | jb2 ms | -O ms | -O2 ms | jbig ms | jbig -q ms |")
    print("|---|---|" + "---:|" * (len(names) + 6))
    rows = []
    for kind, path in groups:
        name = os.path.splitext(os.path.basename(path))[0]
        out = os.path.join(args.work, "out-" + name)
        results = {n: measure(c, path, out, args.runs) for n, c in coders}
        size = {n: r[0] for n, r in results.items()}
        ms = {n: r[1] * 1000 for n, r in results.items()}
        jbig = min(size["jbig -q"], size["jbig -q -m 127"])
        rows.append((name, kind, size, ms, jbig))
        print(f"| {name} ({shape(path)}) | {kind} | " +
              " | ".join(f"{size[n]:,}" for n in names) +
              f" | {size['-O'] / jbig:.3f} | {ms['jb2']:.0f} | {ms['-O']:.0f} | "
              f"{ms['-O2']:.0f} | {ms['jbig']:.0f} | {ms['jbig -q']:.0f} |")

    print()
    halftones = [r for r in rows if r[1] == "halftone"]
    for level in ("-O", "-O2"):
        print(f"- halftones ({len(halftones)}), geometric mean of {level} bytes / JBIG-KIT best: "
              f"{geomean([r[2][level] / r[4] for r in halftones]):.3f}")
    texts = [r for r in rows if r[1] == "text"]
    if texts:
        saving = statistics.mean(1 - r[2]["-O"] / r[2]["jb2"] for r in texts)
        saving_max = statistics.mean(1 - r[2]["-O2"] / r[2]["jb2"] for r in texts)
        print(f"- text and fax pages ({len(texts)}), mean saving against the default: "
              f"-O {100 * saving:.2f} %, -O2 {100 * saving_max:.2f} %")
    for name, kind, size, ms, jbig in rows:
        if name in ("page600", "dither"):
            print(f"- {name}: -O {ms['-O']:.0f} ms, {ms['-O'] / ms['jb2']:.2f} x the default's "
                  f"{ms['jb2']:.0f} ms; -O2 {ms['-O2'] / 1000:.2f} s; pbmtojbg {ms['jbig']:.0f} ms, "
                  f"pbmtojbg -q {ms['jbig -q']:.0f} ms")
    misses = [f"{name} {level}" for name, _, size, _, jbig in rows for level in ("-O", "-O2")
              if size[level] > size["jb2"] or size[level] > jbig]
    print("- larger than the default or than JBIG-KIT's best: " + (", ".join(misses) or "none"))


if __name__ == "__main__":
    main()
