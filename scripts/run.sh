#!/usr/bin/env bash
# Installs what is missing, builds Vantor and runs it; without arguments it runs the engine self-test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
if [ $# -eq 0 ]; then
    set -- --self-test
fi
exec "${VANTOR_BUILD_DIR:-$root/build}/vantor" "$@"
