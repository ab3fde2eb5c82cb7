#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# With --sanitizers (as CI runs it) the tests run once more under the sanitizers (scripts/sanitizer-tests.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Each phase says how long it took, so a slow one shows in CI's log.
phase() { echo "== $1: $((SECONDS - start)) s"; start=$SECONDS; }
start=$SECONDS
bash "$root/scripts/install-deps.sh"
phase "set-up"
bash "$root/scripts/build.sh"
phase "build"
(
  cd "${VANTOR_BUILD_DIR:-$root/build}"
  ctest --output-on-failure --parallel "$(nproc)" --timeout 900
)
phase "tests"
if [[ "${1:-}" == --sanitizers ]]; then
  bash "$root/scripts/sanitizer-tests.sh"
fi
