#!/usr/bin/env bash
# The host boundary header and the kernel's extra header are valid C11: a C program including
# both compiles cleanly for 64-bit and, where the compiler can, for 32-bit, so the offset
# assertions in the headers hold in both. Where the build's libraries match, the program is also
# linked against them and run, calling the filter from C.
# Usage: c_header.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build_dir=${1:?usage: c_header.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: c_header.sh BUILD_DIR SOURCE_DIR}
cc=${CC:-gcc}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/host.c" <<'C'
#include "jb2filter.h"
#include "host_kernel_extras.h"

#include <stddef.h>
#include <stdio.h>

/* Sizes the header's comments give, beside the offsets it asserts itself. */
_Static_assert(sizeof(FileInfoRecord) == 92, "FileInfoRecord size");
_Static_assert(sizeof(SaveOptions) == 17, "SaveOptions size");
#if UINTPTR_MAX == 0xFFFFFFFFu
_Static_assert(sizeof(InfoRequest) == 12, "InfoRequest size");
_Static_assert(sizeof(DimensionRequest) == 20, "DimensionRequest size");
_Static_assert(sizeof(LoadRequest) == 0x5C, "LoadRequest size");
_Static_assert(sizeof(SaveRequest) == 0x102F, "SaveRequest size");
#else
_Static_assert(sizeof(InfoRequest) == 16, "InfoRequest size");
_Static_assert(sizeof(DimensionRequest) == 32, "DimensionRequest size");
_Static_assert(sizeof(LoadRequest) == 0x70, "LoadRequest size");
_Static_assert(sizeof(SaveRequest) == 0x1043, "SaveRequest size");
#endif

int main(void) {
    FltInfoFunction info = fltInfo;
    FltLoadFunction load = fltLoad;
    FltSaveFunction save = fltSave;
    FltGetDimensionFunction get_dimension = fltGetDimension;
    (void)info;
    (void)load;
    (void)save;

    uint32_t width = 0, height = 0;
    DimensionRequest request = {0};
    request.width_out = &width;
    request.height_out = &height;
    request.requested_width = 640;
    request.requested_height = 480;
    if (get_dimension(&request) != FLT_SUCCESS || width != 640 || height != 480) {
        fprintf(stderr, "fltGetDimension from C: %u x %u\n", (unsigned)width, (unsigned)height);
        return 1;
    }
    return HostTestOpenHandles() == 0 ? 0 : 1;
}
C

flags=(-std=c11 -Wall -Wextra -Werror -pedantic-errors
       -I"$source_dir/filters/jb2" -I"$source_dir/kernel")
status=0

# The class of the build's libraries decides which program can be linked and run.
lib_dir_filter=$build_dir/filters/jb2
lib_dir_kernel=$build_dir/kernel
lib_class=
if [[ -e $lib_dir_filter/libjb2filter.so && -e $lib_dir_kernel/libhostkernel.so ]] &&
    ! grep -Eq '^JB2_SANITIZE:[A-Z]*=.+' "$build_dir/CMakeCache.txt" 2>/dev/null; then
    lib_class=$(readelf -h "$lib_dir_filter/libjb2filter.so" | sed -n 's/.*Class: *//p')
fi

for bits in 64 32; do
    if ! echo 'int main(void){return 0;}' | "$cc" -m$bits -x c - -o "$work/probe$bits" \
        2>/dev/null; then
        echo "skip: $cc -m$bits cannot build programs here"
        continue
    fi
    if ! "$cc" -m$bits "${flags[@]}" -c "$work/host.c" -o "$work/host$bits.o"; then
        echo "FAIL: the headers do not compile as C11 with -m$bits" >&2
        status=1
        continue
    fi
    echo "ok: the headers compile as C11 with -m$bits"

    if [[ $lib_class == "ELF$bits" ]]; then
        if "$cc" -m$bits "$work/host$bits.o" -o "$work/host$bits" \
            -L"$lib_dir_filter" -L"$lib_dir_kernel" -ljb2filter -lhostkernel \
            -Wl,-rpath,"$lib_dir_filter:$lib_dir_kernel" 2>"$work/link.log"; then
            if "$work/host$bits"; then
                echo "ok: a C program calls the filter (-m$bits)"
            else
                echo "FAIL: the C program calling the filter failed (-m$bits)" >&2
                status=1
            fi
        else
            echo "FAIL: could not link the C program against the filter (-m$bits):" >&2
            sed 's/^/  /' "$work/link.log" >&2
            status=1
        fi
    fi
done

exit $status
