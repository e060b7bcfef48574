#!/usr/bin/env bash
# The filter library's dynamic symbol table holds exactly the four entry points, and it needs
# nothing at run time but the kernel library and the C library. The kernel library exports its
# own Host* functions alone: none of the C++ runtime it links in.
# Usage: exports.sh BUILD_DIR SOURCE_DIR. Exit 77 (skip) for sanitizer builds, whose runtime
# adds its own symbols and libraries.
set -euo pipefail

build_dir=${1:?usage: exports.sh BUILD_DIR SOURCE_DIR}

lib=$build_dir/filters/jb2/libjb2filter.so
if [[ ! -e $lib ]]; then
    lib=$(find "$build_dir" -name libjb2filter.so -not -path '*/CMakeFiles/*' -print -quit)
fi
if [[ -z $lib || ! -e $lib ]]; then
    echo "libjb2filter.so not found under $build_dir" >&2
    exit 1
fi

sanitize=${JB2_SANITIZE:-}
if [[ -z $sanitize && -f $build_dir/CMakeCache.txt ]]; then
    sanitize=$(sed -n 's/^JB2_SANITIZE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
fi
if [[ -n $sanitize ]] || nm -D --undefined-only "$lib" | grep -Eq '__(asan|tsan|ubsan|msan)_'; then
    echo "sanitizer build ($lib): skipped"
    exit 77
fi

status=0

exported=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
expected_exports=$(printf '%s\n' fltGetDimension fltInfo fltLoad fltSave | sort)
if [[ $exported != "$expected_exports" ]]; then
    echo "FAIL: $lib exports:" >&2
    diff <(echo "$expected_exports") <(echo "$exported") | sed -n 's/^[<>]/  &/p' >&2 || true
    echo "  ('<' expected but missing, '>' present but not expected)" >&2
    status=1
else
    echo "ok: exports exactly $(echo $exported)"
fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
expected_needed=$(printf '%s\n' libc.so.6 libhostkernel.so | sort)
if [[ $needed != "$expected_needed" ]]; then
    echo "FAIL: $lib needs:" >&2
    diff <(echo "$expected_needed") <(echo "$needed") | sed -n 's/^[<>]/  &/p' >&2 || true
    echo "  ('<' expected but missing, '>' present but not expected)" >&2
    status=1
else
    echo "ok: needs exactly $(echo $needed)"
fi

kernel=$(dirname "$lib")/libhostkernel.so
[[ -e $kernel ]] || kernel=$(find "$build_dir" -name libhostkernel.so -not -path '*/CMakeFiles/*' -print -quit)
foreign=$(nm -D --defined-only "$kernel" | awk '{print $NF}' | grep -v '^Host' || true)
if [[ -n $foreign ]]; then
    echo "FAIL: $kernel exports $(echo "$foreign" | wc -l) symbols not its own, e.g.:" >&2
    echo "$foreign" | head -5 | sed 's/^/  /' >&2
    status=1
else
    echo "ok: $kernel exports Host* functions only"
fi

exit $status
