#!/usr/bin/python3
"""Whole-process `jb2 decode` against `jbig2dec` on pages of every kind, and a PDF of many pages
sharing one symbol dictionary decoded at several page counts.

    scripts/bench/page_decode.py [--runs N] [--jb2 PATH] [--bench-dir DIR]
                                 [--symbol-encoder PATH] [--cases a,b,c,d] WORK_DIR

The files, made in WORK_DIR when missing:
  a  600-dpi text pages coded with symbols: helv10.ps and courier10.ps of the symbol suite
     rendered by Ghostscript at 600 dpi and coded by `--symbol-encoder` (a jb2 whose encode
     takes --symbols; skipped without one), then the suites' symbol-coded pages (jbig2enc's
     200 and 300-dpi pages, UBC 042_10 to 042_20);
  b  a 600-dpi halftone page, written by DIR/halftone_bench (JB2_HALFTONE_BENCH_FILE);
  c  three-pages-globals.pdf repeated to 12, 48 and 192 pages by repeat_pdf_pages.py, each
     page an image of its own and every image on the one /JBIG2Globals stream;
     `jb2 decode -j 1 -o DIR` of each;
  d  the dense CCITT page 4 (jbigkit-testdata) coded by `jb2 encode`.

Each pair of commands runs alternately (A B, then B A, ...) after two warm-up rounds; the table
gives the medians of wall time and processor time (user + system), the ratio of jb2's to
jbig2dec's of each, and the peak resident memory of one run of each under /usr/bin/time -v.
Before timing, the two decoders' pixels are compared (each page's PBM without its header).
The floor column is DIR/page_write_floor, a process that only writes a white PBM of the page's
size (truncating the file, as jbig2dec does), timed in the same rounds: no decoder's whole
process can take less, so a ratio below floor / jbig2dec cannot be reached.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup import run_once, which  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SUITES = os.path.abspath(os.path.join(ROOT, "..", "shared", "jbig2-suites"))
TESTDATA = "/usr/share/jbigkit-testdata"


def alternate(commands, runs):
    """Medians of wall and processor milliseconds of each command, in alternating rounds."""
    for _ in range(2):
        for argv in commands:
            run_once(argv)
    times = [[] for _ in commands]
    for round_number in range(runs):
        order = range(len(commands)) if round_number % 2 == 0 else reversed(range(len(commands)))
        for i in order:
            times[i].append(run_once(commands[i]))
    return [(1000 * statistics.median(w for w, _ in t), 1000 * statistics.median(c for _, c in t))
            for t in times]


def peak_mb(argv):
    """Maximum resident set size of one run, as /usr/bin/time -v reports it."""
    result = subprocess.run(["/usr/bin/time", "-v", *argv], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"page_decode.py: {' '.join(argv)} failed:\n{result.stderr}")
    kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return kb / 1024


def pbm_pixels(path):
    """The packed rows of a P4 PBM, after its header (comments skipped)."""
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    return fields[1:], data[at + 1:]


def make_files(args, work):
    """(case, name, path) of every file to measure, made in WORK_DIR when missing."""
    files = []
    cases = args.cases.split(",")
    if "a" in cases:
        if args.symbol_encoder:
            for source in ("helv10", "courier10"):
                page = os.path.join(work, f"{source}-600.pbm")
                coded = os.path.join(work, f"{source}-600-sym.jb2")
                if not os.path.exists(page):
                    subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER",
                                    "-sDEVICE=pbmraw", "-r600", "-sOutputFile=" + page,
                                    os.path.join(SUITES, "symbol", "sources", source + ".ps")],
                                   check=True)
                if not os.path.exists(coded):
                    subprocess.run([args.symbol_encoder, "encode", "-q", "--symbols", page, coded],
                                   check=True)
                files.append(("a", f"{source} at 600 dpi, `jb2 encode --symbols`", coded))
        for name in ("gs-helv10-300-sym", "ccitt3-sym"):
            files.append(("a", f"{name} (jbig2enc)", os.path.join(SUITES, "symbol", name + ".jb2")))
        for n in (10, 11, 12, 15, 18, 19, 20):
            files.append(("a", f"UBC 042_{n}", os.path.join(SUITES, "ubc", f"042_{n}.jb2")))
    if "b" in cases:
        coded = os.path.join(work, "halftone-600.jb2")
        if not os.path.exists(coded):
            bench = os.path.join(args.bench_dir, "halftone_bench")
            subprocess.run([bench, "--benchmark_min_time=0.01"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, JB2_HALFTONE_BENCH_FILE=coded))
        files.append(("b", "halftone, 600 dpi (5100 x 6600)", coded))
    if "d" in cases:
        page, coded = os.path.join(work, "ccitt4.pbm"), os.path.join(work, "ccitt4.jb2")
        if not os.path.exists(coded):
            subprocess.run(["jbgtopbm", os.path.join(TESTDATA, "ccitt4.jbg"), page], check=True)
            subprocess.run([args.jb2, "encode", "-q", page, coded], check=True)
        files.append(("d", "ccitt4 (dense, `jb2 encode`)", coded))
    return files


def decode_pages(args, work, files, jbig2dec):
    print("| case | file | bytes | `jb2 decode` wall / cpu ms | `jbig2dec` wall / cpu ms "
          "| ratio wall / cpu | floor cpu ms (of `jbig2dec`) | peak MB jb2 / jbig2dec |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    ours, theirs = os.path.join(work, "jb2-out.pbm"), os.path.join(work, "jbig2dec-out.pbm")
    for case, name, path in files:
        jb2 = [args.jb2, "decode", "-q", path, ours]
        peer = [jbig2dec, "-t", "pbm", "-o", theirs, path]
        run_once(jb2)
        subprocess.run(peer, capture_output=True)  # jbig2dec warns on some suite files
        if pbm_pixels(ours) != pbm_pixels(theirs):
            print(f"| {case} | {name} | | the decoders differ: not timed | | | |")
            continue
        width, height = (field.decode() for field in pbm_pixels(ours)[0])
        floor = [os.path.join(args.bench_dir, "page_write_floor"), width, height,
                 os.path.join(work, "floor-out.pbm")]
        (jw, jc), (pw, pc), (_, fc) = alternate([jb2, peer, floor], args.runs)
        print(f"| {case} | {name} | {os.path.getsize(path):,} | {jw:.1f} / {jc:.1f} "
              f"| {pw:.1f} / {pc:.1f} | {jw / pw:.2f} / {jc / pc:.2f} | {fc:.1f} ({fc / pc:.2f}) "
              f"| {peak_mb(jb2):.1f} / {peak_mb(peer):.1f} |", flush=True)


def decode_pdfs(args, work, jbig2dec):
    source = os.path.join(SUITES, "symbol", "three-pages-globals.pdf")
    counts = (3, 12, 48, 192)
    pdfs = []
    for count in counts:
        pdf = os.path.join(work, f"globals-{count}.pdf")
        if count == 3:
            shutil.copyfile(source, pdf)
        elif not os.path.exists(pdf):
            subprocess.run([os.path.join(ROOT, "scripts", "bench", "repeat_pdf_pages.py"), source,
                            str(count), pdf], check=True)
        pdfs.append(pdf)
    with tempfile.TemporaryDirectory(dir=work) as out:
        commands = [[args.jb2, "decode", "-q", "-j", "1", "-o", out, pdf] for pdf in pdfs]
        times = alternate(commands, args.runs)
        print("\n| pages | `jb2 decode -j 1 -o DIR` wall / cpu ms | added per page since the "
              "row above, wall / cpu ms | peak MB |")
        print("|---:|---:|---:|---:|")
        previous = None
        for count, (wall, cpu), command in zip(counts, times, commands):
            step = "" if previous is None else (
                f"{(wall - previous[1]) / (count - previous[0]):.2f} / "
                f"{(cpu - previous[2]) / (count - previous[0]):.2f}")
            print(f"| {count} | {wall:.1f} / {cpu:.1f} | {step} | {peak_mb(command):.1f} |")
            previous = (count, wall, cpu)
    # jbig2dec reads no PDF: each image's stream and the global stream, taken out by qpdf, one
    # process a page, against jb2 on the three pages in one process.
    pages = subprocess.run(["qpdf", "--show-pages", "--with-images", pdfs[0]], check=True,
                           capture_output=True, text=True).stdout
    commands = []
    for image in re.findall(r"/Im\d+: (\d+) 0 R", pages):
        params = subprocess.run(["qpdf", f"--show-object={image}", pdfs[0]], check=True,
                                capture_output=True, text=True).stdout
        globals_object = re.search(r"/JBIG2Globals (\d+) 0 R", params).group(1)
        paths = []
        for number, kind in ((globals_object, "--filtered-stream-data"),
                             (image, "--raw-stream-data")):
            paths.append(os.path.join(work, f"object-{number}.jb2"))
            with open(paths[-1], "wb") as out:
                subprocess.run(["qpdf", f"--show-object={number}", kind, pdfs[0]], check=True,
                               stdout=out)
        commands.append([jbig2dec, "-t", "pbm", "-o", os.path.join(work, "jbig2dec-out.pbm"),
                         *paths])
    with tempfile.TemporaryDirectory(dir=work) as out:
        ours = [args.jb2, "decode", "-q", "-j", "1", "-o", out, pdfs[0]]
        times = alternate([ours, *commands], args.runs)
    wall = sum(w for w, _ in times[1:])
    cpu = sum(c for _, c in times[1:])
    print(f"\nThree pages: jb2 {times[0][0]:.1f} / {times[0][1]:.1f} ms in one process, jbig2dec "
          f"{wall:.1f} / {cpu:.1f} ms in {len(commands)} (the global stream given with each "
          f"page); ratio {times[0][0] / wall:.2f} / {times[0][1] / cpu:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--jb2", default=os.path.join(ROOT, "build", "default", "cli", "jb2"))
    parser.add_argument("--bench-dir", default=os.path.join(ROOT, "build", "default", "bench"))
    parser.add_argument("--symbol-encoder", help="a jb2 whose encode takes --symbols")
    parser.add_argument("--cases", default="a,b,c,d")
    parser.add_argument("work")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    args.jb2 = os.path.abspath(args.jb2)
    jbig2dec = which("jbig2dec")
    decode_pages(args, args.work, make_files(args, args.work), jbig2dec)
    if "c" in args.cases.split(","):
        decode_pdfs(args, args.work, jbig2dec)


if __name__ == "__main__":
    main()
