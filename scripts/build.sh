#!/usr/bin/env bash
# Configures and builds Vantor into build/ (or $VANTOR_BUILD_DIR): every target, or only those named in
# $VANTOR_BUILD_TARGETS (space-separated). Arguments go to CMake's configure step.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VANTOR_BUILD_DIR:-$root/build}
jobs=$(nproc)
# A configured folder re-runs CMake by itself when a list file changes, so only a new folder or new
# arguments need the configure step. New folders use Ninja: its check of an up-to-date build is cheap.
if [[ ! -f "$build/CMakeCache.txt" || $# -gt 0 || -n "${VANTOR_BUILD_TYPE:-}" ]]; then
    generator=()
    if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${VANTOR_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
fi
targets=()
for target in ${VANTOR_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" --parallel "$jobs" "${targets[@]}"
