# Sourced by the benchmark scripts: find_jb2 NAME [PATH] prints the jb2 to measure: PATH when
# given, else the default preset's build, else the ci preset's; exits 2 naming NAME when none.
find_jb2() {
    local name=$1 given=${2:-} root
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    if [[ -z "$given" ]]; then
        for preset in default ci; do
            if [[ -x "$root/build/$preset/cli/jb2" ]]; then given="$root/build/$preset/cli/jb2"; break; fi
        done
    fi
    if [[ -z "$given" || ! -x "$given" ]]; then
        echo "$name: no jb2; build the default preset (cmake --preset default &&" \
             "cmake --build build/default) or give --jb2 PATH" >&2
        exit 2
    fi
    echo "$given"
}
