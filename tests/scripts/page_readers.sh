#!/usr/bin/env bash
# The page decoder frees a dictionary or an intermediate region once the last segment of the
# page referring to it is decoded. A page where a second segment reads the same one (a text
# region copied under a new number, reading the same symbol dictionary; a refinement copied,
# refining the same intermediate region again) still decodes to the page's pixels, as a read
# of a freed result would not.
#
#   bash page_readers.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# shellcheck source=../interop/common.sh
source "$(dirname "$0")/../interop/common.sh"

need_jb2
need_tool python3

UBC="$SOURCE_DIR/tests/data/jbig2-suites/ubc"
# file, segment type copied (7 immediate text region, 42 immediate refinement region)
for case in "042_10 7" "042_21 42"; do
    read -r name type <<<"$case"
    python3 "$INTEROP_DIR/duplicate_segment.py" "$UBC/$name.jb2" "$WORK/$name-twice.jb2" "$type" \
        2>/dev/null
    if quiet "$JB2" decode -q "$WORK/$name-twice.jb2" "$WORK/$name-twice.pbm" &&
        same_pixels "$WORK/$name-twice.pbm" "$UBC/042.pbm"; then
        pass
    else
        fail "$name with its segment of type $type read twice"
    fi
done
finish
