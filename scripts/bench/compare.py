#!/usr/bin/env python3
"""Times jb2 against the open peers, whole processes side by side in one run.

For each image, each pair of commands runs alternately (A B, then B A, ...) after warm-up
runs, and the medians and their ratio are reported; then the peak resident memory of each
command (/usr/bin/time -v) and its instructions per pixel under callgrind, which stay stable
on a noisy machine. See docs/performance.md.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time


def run_quiet(argv):
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(argv)}\n{result.stderr.decode()}")


def wall(argv):
    start = time.perf_counter()
    run_quiet(argv)
    return time.perf_counter() - start


def alternate(a, b, warmup, runs):
    for _ in range(warmup):
        wall(a)
        wall(b)
    ta, tb = [], []
    for r in range(runs):
        if r % 2 == 0:
            ta.append(wall(a))
            tb.append(wall(b))
        else:
            tb.append(wall(b))
            ta.append(wall(a))
    return statistics.median(ta), statistics.median(tb)


def peak_kb(argv):
    result = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
    return int(match.group(1)) if match else -1


def instructions(argv):
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] +
                            argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    match = re.search(r"Collected : (\d+)", result.stderr)
    return int(match.group(1)) if match else -1


def pbm_size(path):
    with open(path, "rb") as f:
        head = f.read(64).split()
    return int(head[1]), int(head[2])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jb2", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--only", choices=["encode", "decode"], default=None)
    parser.add_argument("images", nargs="+")
    args = parser.parse_args()
    jb2, work = args.jb2, args.work
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)

    rows = []
    for image in args.images:
        name = os.path.splitext(os.path.basename(image))[0]
        width, height = pbm_size(image)
        pixels = width * height
        jb2_file = os.path.join(out, name + ".jb2")
        jbg_default = os.path.join(out, name + ".jbg")
        jbg_seq = os.path.join(out, name + ".q.jbg")
        pbm_out = os.path.join(out, name + ".out.pbm")
        pbm_peer = os.path.join(out, name + ".peer.pbm")
        encode = [jb2, "encode", "-q", image, jb2_file]
        # The inputs of the decoders, written once before any timing.
        run_quiet(encode)
        run_quiet(["pbmtojbg", image, jbg_default])
        run_quiet(["pbmtojbg", "-q", image, jbg_seq])
        pairs = []
        if args.only in (None, "encode"):
            pairs += [
                ("encode", "pbmtojbg", encode, ["pbmtojbg", image, jbg_default]),
                ("encode", "pbmtojbg -q", encode, ["pbmtojbg", "-q", image, jbg_seq]),
            ]
        if args.only in (None, "decode"):
            decode = [jb2, "decode", "-q", jb2_file, pbm_out]
            pairs += [
                ("decode", "jbig2dec", decode,
                 ["jbig2dec", "-t", "pbm", "-o", pbm_peer, jb2_file]),
                ("decode", "jbgtopbm", decode, ["jbgtopbm", jbg_default, pbm_peer]),
                ("decode", "jbgtopbm (-q file)", decode, ["jbgtopbm", jbg_seq, pbm_peer]),
            ]
        for side, peer, ours, theirs in pairs:
            t_ours, t_peer = alternate(ours, theirs, args.warmup, args.runs)
            row = {
                "image": f"{name} ({width}x{height})", "side": side, "peer": peer,
                "ours_ms": t_ours * 1e3, "peer_ms": t_peer * 1e3, "ratio": t_peer / t_ours,
                "ours_kb": peak_kb(ours), "peer_kb": peak_kb(theirs),
            }
            if not args.no_callgrind:
                row["ours_ipp"] = instructions(ours) / pixels
                row["peer_ipp"] = instructions(theirs) / pixels
            rows.append(row)
            print_row(row, sys.stderr)
    print_table(rows, not args.no_callgrind)


def print_row(row, stream):
    stream.write(f"{row['image']} {row['side']} vs {row['peer']}: {row['ours_ms']:.1f} ms vs "
                 f"{row['peer_ms']:.1f} ms, {row['ratio']:.2f}x\n")


def print_table(rows, with_ipp):
    head = "| image | jb2 | peer | jb2 ms | peer ms | speed ratio | jb2 peak KB | peer peak KB |"
    rule = "|---|---|---|---:|---:|---:|---:|---:|"
    if with_ipp:
        head += " jb2 instr/px | peer instr/px |"
        rule += "---:|---:|"
    print(head)
    print(rule)
    for r in rows:
        line = (f"| {r['image']} | {r['side']} | {r['peer']} | {r['ours_ms']:.1f} | "
                f"{r['peer_ms']:.1f} | {r['ratio']:.2f} | {r['ours_kb']} | {r['peer_kb']} |")
        if with_ipp:
            line += f" {r['ours_ipp']:.1f} | {r['peer_ipp']:.1f} |"
        print(line)


if __name__ == "__main__":
    main()
