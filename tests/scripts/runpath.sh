#!/usr/bin/env bash
# The run paths of the built programs and libraries name no directory that depends on where they
# are run from: no empty entry (the dynamic linker reads one as the current directory) and no
# relative one. Every ELF of the build tree is checked with readelf; then jb2 (and the Python
# module, where built) runs from a directory holding a library of every name they need, each
# with a constructor that leaves a marker: a run that loads one of them, or fails, is a fault.
#
#   bash runpath.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"
need_tool readelf binutils
need_tool cc gcc
# The planted runs change directory: the paths given may be relative.
BUILD_DIR=$(realpath "$BUILD_DIR")
SOURCE_DIR=$(realpath "$SOURCE_DIR")
JB2="$BUILD_DIR/cli/jb2"

# The run path entries of one ELF file, one a line (an empty line for an empty entry).
runpath_entries() {
    readelf -d "$1" 2>/dev/null | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p' | tr ':' '\n'
}

elfs=()
while IFS= read -r -d '' file; do
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then elfs+=("$file"); fi
done < <(find "$BUILD_DIR" -type f \( -perm -u+x -o -name '*.so*' \) \
    -not -path '*/CMakeFiles/*' -not -path '*/_deps/*' -print0)
[ "${#elfs[@]}" -gt 0 ] || fail "no ELF files under $BUILD_DIR"

for file in "${elfs[@]}"; do
    bad=""
    has_runpath=$(readelf -d "$file" 2>/dev/null | grep -cE '\((RPATH|RUNPATH)\)' || true)
    [ "$has_runpath" -gt 0 ] || continue
    while IFS= read -r entry; do
        case $entry in
        /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        *) bad+=" '${entry}'" ;;
        esac
    done < <(runpath_entries "$file")
    if [ -n "$bad" ]; then
        fail "${file#"$BUILD_DIR"/}: run path entries that depend on the current directory:$bad"
    else
        pass
    fi
done

# Libraries planted in the working directory under every name the programs need.
plant="$WORK/plant"
mkdir -p "$plant"
marker="$WORK/planted-library-loaded"
cat >"$WORK/planted.c" <<EOF
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void planted(void) {
    int fd = open("$marker", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) close(fd);
}
EOF
needed=$(for file in "${elfs[@]}"; do
    readelf -d "$file" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
done | sort -u | grep -v '^ld-linux' || true)
for name in $needed; do
    cc -shared -fPIC -o "$plant/$name" "$WORK/planted.c"
done

# Runs a command from the planted directory: it succeeds and loads none of the planted files.
run_planted() {
    local what=$1 status=0
    shift
    rm -f "$marker"
    (cd "$plant" && "$@") >"$WORK/run.log" 2>&1 || status=$?
    if [ -e "$marker" ]; then
        fail "$what loaded a library from the current directory"
    elif [ "$status" -ne 0 ]; then
        sed 's/^/    /' "$WORK/run.log" >&2
        fail "$what failed (exit $status) when run from a directory holding libraries"
    else
        pass
    fi
}

if [ -x "$JB2" ]; then
    sample="$SOURCE_DIR/tests/data/conformance/page-042_1.jb2"
    run_planted "jb2 --version" "$JB2" --version
    run_planted "jb2 decode" "$JB2" decode -q "$sample" "$WORK/page.pbm"
    # A PDF loads the document library (qpdf and its libraries).
    run_planted "jb2 encode to PDF" "$JB2" encode -q "$WORK/page.pbm" "$WORK/page.pdf"
fi
# The Python module, with the interpreter it was built for.
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
if compgen -G "$BUILD_DIR/python/jb2/_jb2*.so" >/dev/null && [ -x "$python" ]; then
    run_planted "the Python module" env PYTHONPATH="$BUILD_DIR/python" PYTHONDONTWRITEBYTECODE=1 \
        "$python" -c "import sys, jb2; jb2.read(sys.argv[1])" "$SOURCE_DIR/tests/data/conformance/page-042_1.jb2"
fi
finish
