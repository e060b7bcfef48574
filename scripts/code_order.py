#!/usr/bin/python3
"""Writes the order in which the links of jb2, the kernel library and the filter lay out the
functions that typical runs execute and the constants that code refers to.

    scripts/code_order.py [--build DIR] [--jobs N]

The kernel maps the 64 KB of a file around every page a process touches (fault-around), so a
run that executes a few hundred functions scattered over jb2's 2 MB of code holds nearly all of
it resident; laid out one after the other, the code of a start and of a decode fits in a few
such windows (cmake/CodeOrder.cmake). This script links jb2, libhostkernel.so and
libjb2filter.so again with a link map and their relocations kept, runs the commands of `runs`
below under callgrind, and writes for each binary two lists of GNU ld input section
descriptions (cli/jb2-code-order.ld and cli/jb2-rodata-order.ld, kernel/ and filters/jb2/
code-order.ld and rodata-order.ld):
- the input sections holding every function those runs executed: first what `jb2 --version`
  runs (the start every command shares), then what the decodes run, then info, encode and the
  PDF commands; within each group what more runs share comes first;
- the constants (tables, strings, jump tables) that this code refers to, directly or through
  the data it refers to, in the order of the first function referring to each.

Build DIR (default build/ci, a build without sanitizers) must have built jb2, the filter and
the document library with every function and constant in a section of its own, as the build
does; valgrind, readelf and the test suites beside the repository (../shared/jbig2-suites) are
needed. Run it again when the code has changed much; the next build links with the new lists. A
list older than the code only places fewer sections.
"""
import argparse
import bisect
import collections
import concurrent.futures
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SUITES = os.path.abspath(os.path.join(ROOT, "..", "shared", "jbig2-suites"))
SAMPLE = os.path.join(ROOT, "samples", "sample-page.png")
# Each ordered binary: its ninja target in the build, and the lists its link includes (code,
# constants).
BINARIES = {
    "cli/jb2": ("cli/jb2-code-order.ld", "cli/jb2-rodata-order.ld"),
    "kernel/libhostkernel.so": ("kernel/code-order.ld", "kernel/rodata-order.ld"),
    "filters/jb2/libjb2filter.so": ("filters/jb2/code-order.ld", "filters/jb2/rodata-order.ld"),
}


def link_with_map(build, target, work):
    """TARGET of the build linked again into WORK with a link map and its relocations kept:
    (binary, map file)."""
    commands = subprocess.run(["ninja", "-C", build, "-t", "commands", target], check=True,
                              capture_output=True, text=True).stdout.strip().splitlines()
    argv = shlex.split(commands[-1].split("&&")[1])
    name = os.path.basename(target)
    binary, link_map = os.path.join(work, name), os.path.join(work, name + ".map")
    argv[argv.index("-o") + 1] = binary
    subprocess.run(argv + [f"-Wl,-Map,{link_map}", "-Wl,--emit-relocs"], cwd=build, check=True)
    return binary, link_map


def runs(work):
    """(group, arguments after `jb2`) of the typical commands; group 0 is laid out first."""
    ubc = sorted(f for f in glob.glob(os.path.join(SUITES, "ubc", "*.jb2"))
                 if not re.search(r"042_1[34]\.jb2$", f))  # those two are refused
    pages = sorted(f for f in glob.glob(os.path.join(SUITES, "pages", "*.jbig2"))
                   if not f.endswith("annex-h.jbig2"))
    symbol = sorted(glob.glob(os.path.join(SUITES, "symbol", "*.jb2")))
    pdf = os.path.join(SUITES, "symbol", "three-pages-globals.pdf")
    page_pbm, generic = os.path.join(work, "page.pbm"), os.path.join(work, "generic.jb2")
    out = os.path.join(work, "out")
    yield 0, ["--version"]
    for f in ubc + symbol + pages + [generic]:
        yield 1, ["decode", "-q", f, os.path.join(out, "page.pbm")]
    yield 1, ["decode", "-q", os.path.join(SUITES, "pages", "annex-h.jbig2"), "-o", out]
    for f in (ubc[0], generic):
        yield 2, ["decode", "-q", f, os.path.join(out, "page.png")]
        yield 2, ["decode", "-q", f, os.path.join(out, "page.tif")]
    yield 3, ["info", ubc[0], generic, pages[0]]
    yield 4, ["encode", "-q", page_pbm, os.path.join(out, "page.jb2")]
    yield 4, ["encode", "-q", SAMPLE, os.path.join(out, "sample.jb2")]
    yield 4, ["encode", "-q", "-O", page_pbm, os.path.join(out, "page-O.jb2")]
    yield 4, ["encode", "-q", "--symbols", page_pbm, os.path.join(out, "page-sym.jb2")]
    yield 4, ["encode", "-q", "-j", "2", "-o", out, page_pbm, SAMPLE]
    yield 5, ["encode", "-q", page_pbm, SAMPLE, os.path.join(out, "pages.pdf")]
    yield 5, ["info", pdf]
    yield 5, ["decode", "-q", pdf, "-o", out]
    yield 5, ["optimize", "-q", pdf, os.path.join(out, "optimized.pdf")]


def executed_functions(jb2, argv, out_file):
    """{object file: names of its functions} that one run of JB2 ARGV executed (callgrind)."""
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
                    "--demangle=no", "--compress-strings=no", "--compress-pos=no", jb2, *argv],
                   check=True, capture_output=True)
    names, current_object = collections.defaultdict(set), None
    with open(out_file) as profile:
        for line in profile:
            if line.startswith("ob="):
                current_object = line[3:].strip()
            elif line.startswith("fn="):
                # A recursive call's levels are told apart as NAME'2 and on.
                names[current_object].add(re.sub(r"'[0-9]+$", "", line[3:].strip()))
    return names


def input_sections(link_map, output):
    """(address, size, section name, input file) of the input sections of the output section
    OUTPUT (.text, .rodata), by address."""
    sections, inside, pending = [], False, None
    entry = re.compile(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+) (.+)$")
    with open(link_map) as lines:
        for line in lines:
            if not line[:1].isspace() and line.strip():
                inside = line.split()[0] == output
                continue
            if not inside:
                continue
            if re.match(r"^ \.\S+\s*$", line):
                pending = line.split()[0]
                continue
            m = entry.match(line)
            if m and (m.group(1) or pending) and (m.group(1) or pending).startswith(output):
                size = int(m.group(3), 16)
                if size:
                    sections.append((int(m.group(2), 16), size, m.group(1) or pending,
                                     m.group(4).strip()))
            pending = None
    sections.sort()
    return sections


def description(section, input_file):
    """The input section description naming one input section."""
    if not re.fullmatch(r"\.(text|rodata)(\.(str|cst)[0-9.]+)?", section):
        return f"*({section})"
    # A section each file has one of (code or constants without a section of their own, as in
    # the start files and the C++ runtime's unwinder; the file's strings) is named by its file:
    # an archive's member or an object.
    m = re.match(r".*/([^/]+\.a)\(([^)]+)\)$", input_file)
    if m:
        return f"*{m.group(1)}:{m.group(2)}({section})"
    return f"*/{os.path.basename(input_file)}({section})"


def order_of(binary, link_map, executed_by_run, groups):
    """The input section descriptions of BINARY's code in layout order, their bytes, and the
    (address, size) of the input sections each names."""
    addresses = collections.defaultdict(list)
    nm = subprocess.run(["nm", "--defined-only", binary], check=True, capture_output=True,
                        text=True).stdout
    for line in nm.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tTwWi":
            addresses[fields[2]].append(int(fields[0], 16))
    sections = input_sections(link_map, ".text")
    starts = [s[0] for s in sections]
    first_group, first_run, run_count = {}, {}, collections.Counter()
    placed = collections.defaultdict(set)
    for index, (group, names) in enumerate(zip(groups, executed_by_run)):
        seen = set()
        for name in names:
            # Callgrind names code without a symbol of its own by its address, and the start
            # of the process "(below main)".
            if re.fullmatch(r"0x[0-9a-f]+", name):
                found = [int(name, 16)]
            else:
                found = addresses.get("_start" if name == "(below main)" else name, ())
            for address in found:
                i = bisect.bisect_right(starts, address) - 1
                if i < 0 or address >= starts[i] + sections[i][1]:
                    continue
                key = description(sections[i][2], sections[i][3])
                if key in seen:
                    continue
                seen.add(key)
                first_group.setdefault(key, group)
                first_run.setdefault(key, index)
                run_count[key] += 1
                placed[key].add(sections[i][:2])
    # The start files' code runs in every process, at its start and its exit (frame_dummy,
    # register_tm_clones, __do_global_dtors_aux), though callgrind does not always name it.
    start_file = re.compile(r"(S?crt1|crti|crtn|crtbeginS?|crtendS?)\.o")
    for address, size, section, input_file in sections:
        if start_file.fullmatch(os.path.basename(input_file)):
            key = description(section, input_file)
            first_group.setdefault(key, 0)
            first_run.setdefault(key, 0)
            run_count[key] = len(groups)
            placed[key].add((address, size))
    order = sorted(first_group, key=lambda k: (first_group[k], -run_count[k], first_run[k], k))
    return order, sum(size for key in order for _, size in placed[key]), placed


def relocations(binary):
    """(section the relocations apply to, offset, target address) of every relocation that
    a link with --emit-relocs kept, but those without a symbol value (an ifunc's resolver, for
    target_clones)."""
    listing = subprocess.run(["readelf", "-rW", binary], check=True, capture_output=True,
                             text=True).stdout
    applies_to = None
    for line in listing.splitlines():
        if line.startswith("Relocation section"):
            m = re.search(r"'\.rela?(\.[^']*)'", line)  # none for packed ones (.relr.dyn)
            applies_to = m.group(1) if m else ""
            continue
        fields = line.split()
        if len(fields) < 5 or not re.fullmatch(r"[0-9a-f]{16}", fields[0]):
            continue
        if not re.fullmatch(r"[0-9a-f]+", fields[3]):
            continue
        addend = re.search(r"([+-]) ([0-9a-f]+)$", line)
        target = int(fields[3], 16) + (int(addend.group(2), 16) * (-1 if addend.group(1) == "-"
                                                                   else 1) if addend else 0)
        if re.search(r"PC32|PLT32|GOTPCREL", fields[2]):
            target += 4  # the addend counts from the end of the 4-byte field
        yield applies_to, int(fields[0], 16), target


def rodata_order(binary, link_map, code_order, placed):
    """{input section description: rank of the first ordered code referring to it} of the
    constants that the ordered code refers to, itself or through the data it refers to (a table
    of pointers to strings, such as the C++ runtime's number formatting characters; a vtable's
    type information and its name), and {description: bytes} of every constant."""
    code = sorted((address, size, rank) for rank, key in enumerate(code_order)
                  for address, size in placed[key])
    code_starts = [c[0] for c in code]
    sections = input_sections(link_map, ".rodata")
    starts = [s[0] for s in sections]
    data = sorted(input_sections(link_map, ".data.rel.ro") + input_sections(link_map, ".data"))
    data_starts = [d[0] for d in data]

    def inside(ranges, range_starts, address):
        i = bisect.bisect_right(range_starts, address) - 1
        return i if i >= 0 and address < ranges[i][0] + ranges[i][1] else None

    first_use, data_use, from_data = {}, {}, []
    for applies_to, offset, target in relocations(binary):
        if applies_to.startswith(".data"):
            from_data.append((offset, target))
            continue
        if applies_to != ".text":
            continue
        i = inside(code, code_starts, offset)
        if i is None:
            continue
        rank = code[i][2]
        j = inside(sections, starts, target)
        if j is not None:
            key = description(sections[j][2], sections[j][3])
            first_use[key] = min(first_use.get(key, rank), rank)
        d = inside(data, data_starts, target)
        if d is not None:
            data_use[d] = min(data_use.get(d, rank), rank)
    # Data referred to by data the code refers to (a vtable's type information, whose name the
    # C++ runtime compares) counts as referred to by the same code.
    links = [(inside(data, data_starts, offset), target) for offset, target in from_data]
    changed = True
    while changed:
        changed = False
        for d, target in links:
            e = inside(data, data_starts, target)
            if d in data_use and e is not None and data_use[d] < data_use.get(e, len(code)):
                data_use[e] = data_use[d]
                changed = True
    for d, target in links:
        j = inside(sections, starts, target)
        if d in data_use and j is not None:
            key = description(sections[j][2], sections[j][3])
            first_use[key] = min(first_use.get(key, data_use[d]), data_use[d])
    # The linker merges the strings and the constants of one size (.rodata.str1.1,
    # .rodata.cst8 ...) of every file into the first section of each kind that it lays out:
    # the first of each kind on the list is given the earliest use of any of its kind.
    def kind(key):
        m = re.search(r"\.(str|cst)[0-9.]+\)$", key)
        return m.group(0) if m else None

    earliest = {}
    for key, rank in first_use.items():
        if kind(key):
            earliest[kind(key)] = min(earliest.get(kind(key), rank), rank)
    for key in first_use:
        if kind(key):
            first_use[key] = earliest[kind(key)]
    sizes = collections.Counter()
    for address, size, section, input_file in sections:
        sizes[description(section, input_file)] += size
    return first_use, sizes


def write_list(path, target, what, order):
    with open(os.path.join(ROOT, path), "w") as listing:
        listing.write(f"/* The {what} that typical runs of jb2 use, laid out first in "
                      f"{os.path.basename(target)}\n"
                      "   (cmake/CodeOrder.cmake). Written by scripts/code_order.py. */\n")
        listing.writelines(f"{key}\n" for key in order)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "ci"))
    parser.add_argument("--jobs", type=int, default=6)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    with tempfile.TemporaryDirectory(prefix="jb2-code-order-") as work:
        os.makedirs(os.path.join(work, "out"))
        linked = {target: link_with_map(build, target, work) for target in BINARIES}
        jb2 = linked["cli/jb2"][0]
        # The inputs of the encode runs: the first UBC page as PBM, and that page coded by the
        # filter (a file of the filter's shape, read through libjb2filter.so).
        first_ubc = os.path.join(SUITES, "ubc", "042_1.jb2")
        subprocess.run([jb2, "decode", "-q", first_ubc, os.path.join(work, "page.pbm")],
                       check=True)
        subprocess.run([jb2, "encode", "-q", os.path.join(work, "page.pbm"),
                        os.path.join(work, "generic.jb2")], check=True)

        planned = list(runs(work))
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            executed = list(pool.map(
                lambda i: executed_functions(jb2, planned[i][1],
                                             os.path.join(work, f"callgrind.{i}")),
                range(len(planned))))

        groups = [group for group, _ in planned]
        # The linker keeps one copy of equal strings (and other merged constants), the first
        # in its layout, so which input section holds a string referred to depends on the
        # order the lists give: the constants are found again in a link with the new lists,
        # and both findings are kept.
        ranks = collections.defaultdict(dict)
        for attempt in range(2):
            for target in BINARIES:
                binary, link_map = (linked[target] if attempt == 0 else
                                    link_with_map(build, target, work))
                # The copy of jb2 runs; it loads the filter's copy beside it and the build's
                # kernel.
                loaded = [e.get(binary, set()) | e.get(os.path.join(build, target), set())
                          for e in executed]
                code, code_size, placed = order_of(binary, link_map, loaded, groups)
                found, sizes = rodata_order(binary, link_map, code, placed)
                for key, rank in found.items():
                    ranks[target][key] = min(ranks[target].get(key, rank), rank)
                rodata = sorted(ranks[target], key=lambda k: (ranks[target][k], k))
                write_list(BINARIES[target][0], target, "code", code)
                write_list(BINARIES[target][1], target, "constants", rodata)
                if attempt == 1:
                    for path, order, size, what in (
                            (BINARIES[target][0], code, code_size, "code"),
                            (BINARIES[target][1], rodata, sum(sizes[k] for k in rodata),
                             "constants")):
                        print(f"{path}: {len(order)} sections, {size // 1024} KB of {what}, "
                              f"from {len(planned)} runs", file=sys.stderr)


if __name__ == "__main__":
    main()
