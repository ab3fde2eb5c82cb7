#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, each build in its own folder:
# every test under AddressSanitizer + UndefinedBehaviorSanitizer, and the tests of the parts that run work
# on several threads under ThreadSanitizer. Any sanitizer report fails the run.
# Expects the packages of scripts/deps.txt (scripts/test.sh installs them first).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
asan=${VANTOR_ASAN_BUILD_DIR:-$root/build-asan}
tsan=${VANTOR_TSAN_BUILD_DIR:-$root/build-tsan}

# Line tables are all a sanitizer report needs; full debug information only slows these builds down. The test
# programs and the libraries below the application compile in batches of files (VANTOR_UNITY): most of a
# file's compile time is the parse of the headers it shares with the rest of its batch.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_BUILD_BENCH=OFF -DVANTOR_UNITY=ON
       "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

# Suites whose code runs on several threads: cleanup, the cleaned-sound store, playback, FFTW planning,
# video export (FFmpeg's own threads), the video picture's decoder, the application's worker jobs, observable
# state, the model, its cleaning road and its insight runs, the language model's client, time limit and
# availability, and the captions' translation runs.
suites='CleanupJob|InsightRuns|CleanedSoundStore|LivePlayer|LivePlayback|Video|FftwPlanner|Jobs|ProgressRelay|Observ|OskelModel|Ticker|Export|Cleaning|LocalModel|ModelTimeout|LanguageModel|CaptionsModel|SoundPicture'
threaded="^($suites)[A-Za-z]*\\."

phase() { echo "== $1: $((SECONDS - start)) s"; start=$SECONDS; }
start=$SECONDS

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every test"
# A test process starts in up to a second here: the tests run in shards of a few dozen per process
# (VANTOR_TEST_SHARDS), as a developer runs a whole test program.
VANTOR_BUILD_DIR=$asan bash "$root/scripts/build.sh" "${flags[@]}" -DVANTOR_SANITIZE=ON -DVANTOR_TEST_SHARDS=ON
phase "AddressSanitizer build"
(
  cd "$asan"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # A test here spends about a fifth of its time waiting (on the programs it starts, its sockets, its
  # workers), so one more test than there are cores keeps them busy.
  ctest --output-on-failure --parallel $((jobs + 1)) --timeout 1800
)
phase "AddressSanitizer tests"

echo "== ThreadSanitizer: the threaded suites"
# Only the programs that hold those suites, compiled from the files that hold them.
generator=()
[[ -f "$tsan/CMakeCache.txt" ]] || generator=(-G Ninja)
cmake -S "$root" -B "$tsan" "${generator[@]}" "${flags[@]}" -DVANTOR_TSAN=ON "-DVANTOR_TEST_SUITES=$suites" >/dev/null
cmake --build "$tsan" --parallel "$jobs" --target OskelEngineTests OskelAppTests
phase "ThreadSanitizer build"
(
  cd "$tsan"
  # FFmpeg and Qt are not built for ThreadSanitizer: their own frames are suppressed, ours never are.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/Tests/tsan-suppressions.txt"
  ctest --output-on-failure --parallel "$jobs" --timeout 1800 -R "$threaded"
)
phase "ThreadSanitizer tests"
