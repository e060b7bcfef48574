#!/usr/bin/env bash
# `cmake --install` into a scratch prefix, then a small program built against the installed copy
# alone, once with find_package(jb2) and once with pkg-config: it reads a JBIG2 file into an
# image through the host library, writes it back with another template, and reads that back.
# Where the Python package was built, the installed copy reads, encodes and converts too.
#
#   bash install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

# Without the host side (the 32-bit build) there is no host library to build against.
if [ ! -f "$BUILD_DIR/hostlib/libjb2host.a" ]; then
    echo "SKIP: no host library in $BUILD_DIR" >&2
    exit 77
fi
need_tool cmake
need_tool pkg-config

# Build the program as the installed copy was built: same compiler, same sanitizers.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"; }
cxx=$(cache_value CMAKE_CXX_COMPILER)
[ -n "$cxx" ] || cxx=c++
need_tool "$cxx"
cxx_flags=()
sanitize=$(cache_value JB2_SANITIZE)
[ -z "$sanitize" ] || cxx_flags+=("-fsanitize=$sanitize")

prefix="$WORK/prefix"
quiet cmake --install "$BUILD_DIR" --prefix "$prefix" || { echo "FAIL: cmake --install" >&2; exit 1; }

libdir=$(cd "$prefix" && find . -name libjb2filter.so -printf '%h\n' | head -1)
libdir="$prefix/${libdir#./}"
for file in "$libdir/libjb2filter.so" "$libdir/libhostkernel.so" "$libdir/libjb2host.a" \
    "$prefix/include/jb2/jb2filter.h" "$prefix/include/jb2/host/status.h" \
    "$prefix/include/jb2/host/host_bitmap.h" "$prefix/include/jb2/host/kernel.h" \
    "$prefix/include/jb2/host/host_kernel_extras.h" "$prefix/include/jb2host/jbig2/jbig2.h" \
    "$prefix/include/jb2/generic/at_pixels.h" \
    "$prefix/include/jb2host/documents/documents.h" "$prefix/bin/jb2" \
    "$libdir/cmake/jb2/jb2Config.cmake" "$libdir/cmake/jb2/jb2ConfigVersion.cmake" \
    "$libdir/pkgconfig/jb2.pc"; do
    if [ -e "$file" ]; then pass; else fail "not installed: ${file#"$prefix"/}"; fi
done
# The installed package must not point back into the source or build tree.
if grep -rlF -e "$SOURCE_DIR" -e "$BUILD_DIR" "$libdir/cmake/jb2" "$libdir/pkgconfig" >&2; then
    fail "installed package files name the source or build tree"
else
    pass
fi

# The installed jb2 finds the installed kernel by its run path.
kernel=$(ldd "$prefix/bin/jb2" | awk '$1 == "libhostkernel.so" { print $3 }')
if [ -n "$kernel" ] && [ "$(realpath "$kernel")" = "$(realpath "$libdir/libhostkernel.so")" ]; then
    pass
else
    fail "the installed jb2 loads libhostkernel.so from '${kernel}', not from the prefix"
fi
# ... and the installed filter, with nothing in the environment pointing elsewhere.
filter=$(env -u JB2_FILTER "$prefix/bin/jb2" --version | sed -n 's/^filter: //p')
if [ -n "$filter" ] && [ "$(realpath "$filter")" = "$(realpath "$libdir/libjb2filter.so")" ] &&
    quiet env -u JB2_FILTER "$prefix/bin/jb2" info "$SOURCE_DIR/tests/data/conformance/page-042_1.jb2"; then
    pass
else
    fail "the installed jb2 does not use the installed filter (it names '${filter}')"
fi

# The Python package, when it was built: installed under the prefix, where the installed
# interpreter finds it, and using the installed kernel and filter.
python_dir=$(cache_value JB2_PYTHON_INSTALL_DIR)
if [ "$(cache_value JB2_BUILD_PYTHON)" = "ON" ] && [ -n "$python_dir" ]; then
    case "$python_dir" in /*) ;; *) python_dir="$prefix/$python_dir" ;; esac
    python=$(cache_value Python3_EXECUTABLE)
    module=$(find "$python_dir/jb2" -maxdepth 1 -name '_jb2*.so' -print -quit 2>/dev/null)
    kernel=""
    [ -z "$module" ] || kernel=$(ldd "$module" | awk '$1 == "libhostkernel.so" { print $3 }')
    if [ -n "$kernel" ] && [ "$(realpath "$kernel")" = "$(realpath "$libdir/libhostkernel.so")" ]; then
        pass
    else
        fail "the installed Python module ('${module}') does not load the installed kernel"
    fi
    mkdir -p "$WORK/py-out"
    if env -u JB2_FILTER PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 \
        "$python" - "$libdir" "$SOURCE_DIR/tests/data/conformance/page-042_1.jb2" >&2 <<'PY'
import os, sys
import numpy
from PIL import Image
import jb2, jb2.batch, jb2.pillow
libdir, page = sys.argv[1:]
assert os.path.realpath(jb2._jb2.filter_path()) == os.path.realpath(libdir + "/libjb2filter.so"), jb2._jb2.filter_path()
assert jb2.__file__.startswith(os.environ["PYTHONPATH"]), jb2.__file__
pixels = jb2.read(page)
assert numpy.array_equal(jb2.decode(jb2.encode(pixels, template=3)), pixels)
with Image.open(page) as image:
    assert numpy.array_equal(numpy.logical_not(numpy.asarray(image)), pixels)
# The installed metadata: importlib.metadata finds it beside the package, with its files.
import importlib.metadata
assert importlib.metadata.version("jb2") == jb2.__version__, jb2.__version__
installed = {str(path) for path in importlib.metadata.files("jb2")}
assert {"jb2/__init__.py", "jb2/py.typed", "jb2/_version.py"} <= installed, installed
assert os.path.exists(os.path.join(os.path.dirname(jb2.__file__), "py.typed"))
PY
    then
        pass
    else
        fail "the installed Python package does not read, encode and decode through the installed filter"
    fi
    cp "$SOURCE_DIR/samples/sample-page.png" "$WORK/py-out/sample.png"
    if quiet env -u JB2_FILTER PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 \
        "$python" -m jb2.batch -j 1 -o "$WORK/py-out" "$WORK/py-out/sample.png" &&
        quiet "$prefix/bin/jb2" info "$WORK/py-out/sample.jb2"; then
        pass
    else
        fail "python3 -m jb2.batch of the installed package did not convert the sample page"
    fi
fi

app="$WORK/app"
mkdir -p "$app"
cat >"$app/app.cpp" <<'CPP'
// Reads a JBIG2 file into an image, writes it with GBTEMPLATE 2, reads that back and compares.
#include <cstdio>
#include <cstdlib>

#include "jb2host/jbig2/jbig2.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: app FILTER IN.jb2 OUT.jb2\n");
        return 2;
    }
    setenv("JB2_FILTER", argv[1], 1);
    jb2host::Result<jb2host::Image> image = jb2host::ReadJbig2(argv[2]);
    if (!image) {
        std::fprintf(stderr, "%s\n", image.error().message.c_str());
        return 1;
    }
    jb2host::EncodeOptions options;
    options.gb_template = 2;
    jb2host::Result<jb2host::EncodeStats> written = jb2host::WriteJbig2(argv[3], *image, options);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message.c_str());
        return 1;
    }
    jb2host::Result<jb2host::Image> back = jb2host::ReadJbig2(argv[3]);
    if (!back || !back->SamePixels(*image)) {
        std::fprintf(stderr, "%s: not the pixels written\n", argv[3]);
        return 1;
    }
    std::printf("%ux%u %llu bytes\n", image->width(), image->height(),
                static_cast<unsigned long long>(written->bytes_out));
    return 0;
}
CPP
cat >"$app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(jb2_install_check LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(jb2 0.1 REQUIRED)
add_executable(app app.cpp)
target_link_libraries(app PRIVATE jb2::jb2host)
file(WRITE ${CMAKE_BINARY_DIR}/filter_path.txt "${JB2_FILTER_PATH}")
CMAKE

jbig2="$SOURCE_DIR/tests/data/conformance/page-042_1.jb2"
run_app() {  # how: the program, the filter path
    local how=$1 program=$2 filter=$3 out="$WORK/out-$1.jb2"
    case "$filter" in
        "$prefix"/*) ;;
        *) fail "$how: the filter path $filter is not in the installed tree"; return ;;
    esac
    if quiet "$program" "$filter" "$jbig2" "$out"; then pass; else fail "$how: the program failed"; fi
}

# find_package(jb2): nothing from the source tree, only the prefix.
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if quiet cmake -S "$app" -B "$app/build" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${cxx_flags[*]}" &&
    quiet cmake --build "$app/build"; then
    run_app cmake "$app/build/app" "$(cat "$app/build/filter_path.txt")"
else
    fail "cmake: the program does not build against the installed package"
fi

# pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
if flags=$(pkg-config --cflags --libs jb2) && read -r -a flags <<<"$flags" &&
    quiet "$cxx" -std=c++20 "${cxx_flags[@]}" "$app/app.cpp" -o "$app/app-pc" "${flags[@]}" \
        -Wl,-rpath,"$libdir"; then
    run_app pkg-config "$app/app-pc" "$(pkg-config --variable=filter jb2)"
else
    fail "pkg-config: the program does not build with pkg-config --cflags --libs jb2"
fi

finish
