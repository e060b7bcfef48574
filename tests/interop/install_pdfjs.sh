#!/usr/bin/env bash
# Installs pdf.js into tests/interop/node_modules when it is not there yet, from the npm registry
# as pinned (with checksums) by tests/interop/package-lock.json. Runs of several builds or tests
# at once install it once (npm ci starts by emptying node_modules). Exit status 0 when pdf.js is
# in place. Used by tests/scripts/interop_pdf.sh and host_pdfjs_tpgdon_test.
set -euo pipefail
dir=$(cd "$(dirname "$0")" && pwd)
exec 9>"$dir/.npm-install.lock"
command -v flock >/dev/null 2>&1 && flock 9
if [ ! -f "$dir/node_modules/pdfjs-dist/package.json" ]; then
    echo "Installing pdfjs-dist into $dir/node_modules"
    (cd "$dir" && npm ci --omit=optional --no-audit --no-fund --loglevel=error)
fi
