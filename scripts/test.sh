#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# With --sanitizers (as CI runs it) the tests run under the sanitizers instead (scripts/sanitizer-tests.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Each phase says how long it took, so a slow one shows in CI's log.
phase() { echo "== $1: $((SECONDS - start)) s"; start=$SECONDS; }
start=$SECONDS
bash "$root/scripts/install-deps.sh"
# The sanitizer passes compile test files in batches, where two files' helpers of one name clash: this finds
# that in a second, before any build (a batch build here would make every test edit rebuild eight files).
python3 "$root/scripts/check-test-names.py" "$root"
phase "set-up"
if [[ "${1:-}" == --sanitizers ]]; then
  # Every test runs under AddressSanitizer + UndefinedBehaviorSanitizer there, built with the same warnings:
  # a plain build and run on top made three full builds, over an hour on two cores.
  exec bash "$root/scripts/sanitizer-tests.sh"
fi
bash "$root/scripts/build.sh"
phase "build"
(
  cd "${VANTOR_BUILD_DIR:-$root/build}"
  ctest --output-on-failure --parallel "$(nproc)" --timeout 900
)
phase "tests"
