#!/usr/bin/env bash
# Installs what is missing, builds Vantor and runs it with the given arguments. Without arguments it opens
# the window, or, on a machine without a display, runs the engine self-test instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# Only the program and its library: the tests and benchmarks are built by scripts/test.sh.
VANTOR_BUILD_TARGETS=vantor bash "$root/scripts/build.sh"
if [ $# -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so Vantor's window can't open;" \
        "running vantor --self-test instead." >&2
    set -- --self-test
fi
exec "${VANTOR_BUILD_DIR:-$root/build}/vantor" "$@"
