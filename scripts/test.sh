#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# With --sanitizers (as CI runs it) the tests run once more under the sanitizers (scripts/sanitizer-tests.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
(
  cd "${VANTOR_BUILD_DIR:-$root/build}"
  ctest --output-on-failure --parallel "$(nproc)" --timeout 900
)
if [[ "${1:-}" == --sanitizers ]]; then
  bash "$root/scripts/sanitizer-tests.sh"
fi
