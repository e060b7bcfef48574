# shellcheck shell=bash
# Shared by the benchmark scripts. Sourced, not run.

# The jb2 of the checkout at $1: the default build's, else the ci build's; nothing when neither
# is built.
built_jb2() {
    local preset
    for preset in default ci; do
        if [[ -x "$1/build/$preset/cli/jb2" ]]; then
            echo "$1/build/$preset/cli/jb2"
            return
        fi
    done
}
