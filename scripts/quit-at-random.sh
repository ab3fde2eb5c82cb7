#!/usr/bin/env bash
# Opens a recording in the window, sends it a stop signal (SIGTERM, SIGINT or SIGHUP, in turn) at a random
# moment of its first seconds, and tells how each run ended: its status and how long the quit took. A window
# that has not ended within the limit has its threads' stacks printed (where gdb is installed) and is killed.
#
#   bash scripts/quit-at-random.sh [-n RUNS] [-s SECONDS] [-l LIMIT] [-c CPUS] [-b BUILD] RECORDING
#
# -n runs (40), -s the stops' span from the start (12 s), -l the limit on a quit (10 s), -b the build folder
# (build). -c pins the windows to those CPUs (taskset's list, "0,1") and keeps each of them busy with a loop
# of its own meanwhile. Every run shares one home of its own (a temporary folder), so the speech model's copy
# made by the first is mapped by the rest, as on a user's machine. Exit status 1 when any run did not end
# with status 0 within the limit.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=40 span=12 limit=10 cpus="" build="$root/build"
while getopts "n:s:l:c:b:" option; do
    case $option in
    n) runs=$OPTARG ;;
    s) span=$OPTARG ;;
    l) limit=$OPTARG ;;
    c) cpus=$OPTARG ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[[ $# -eq 1 ]] || { echo "usage: $0 [-n RUNS] [-s SECONDS] [-l LIMIT] [-c CPUS] [-b BUILD] RECORDING" >&2; exit 2; }
recording=$(realpath "$1")
program="$build/vantor"
[[ -x $program ]] || { echo "no program at $program: build it first (bash scripts/build.sh)" >&2; exit 2; }

home=$(mktemp -d)
busy=()
cleanup() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy VANTOR_INSTANCE_SOCKET=$home/instance.sock
unset XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
pin=()
if [[ -n $cpus ]]; then
    pin=(taskset -c "$cpus")
    for cpu in ${cpus//,/ }; do
        taskset -c "$cpu" sh -c 'while :; do :; done' &
        busy+=($!)
    done
fi

signals=(TERM INT HUP)
now_ms() { date +%s%3N; }
failed=0 times=()
for ((run = 1; run <= runs; run++)); do
    signal=${signals[$(((run - 1) % 3))]}
    at_ms=$((RANDOM * 32768 + RANDOM))
    at_ms=$((at_ms % (span * 1000)))
    "${pin[@]}" "$program" "$recording" >"$home/out.txt" 2>"$home/err.txt" &
    pid=$!
    sleep "$(printf '%d.%03d' $((at_ms / 1000)) $((at_ms % 1000)))"
    asked=$(now_ms)
    kill -s "$signal" "$pid" 2>/dev/null || true
    ended=""
    while (($(now_ms) - asked < limit * 1000)); do
        if ! kill -0 "$pid" 2>/dev/null; then ended=yes; break; fi
        sleep 0.02
    done
    if [[ -z $ended ]]; then
        echo "run $run: SIG$signal at ${at_ms} ms: still running after ${limit} s; where it stood:"
        if command -v gdb >/dev/null; then
            timeout -s KILL 120 gdb -nx -batch -p "$pid" -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)' || true
        fi
        kill -KILL "$pid" 2>/dev/null || true
    fi
    status=0
    wait "$pid" || status=$?
    took=$(($(now_ms) - asked))
    if [[ -n $ended && $status -eq 0 ]]; then
        times+=("$took")
        echo "run $run: SIG$signal at ${at_ms} ms: status 0 in ${took} ms"
    else
        failed=$((failed + 1))
        echo "run $run: SIG$signal at ${at_ms} ms: status $status after ${took} ms"
        tail -n 20 "$home/err.txt" | sed 's/^/    /'
    fi
done
if ((${#times[@]} > 0)); then
    sorted=$(printf '%s\n' "${times[@]}" | sort -n)
    median=$(echo "$sorted" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    echo "$((runs - failed)) of $runs ended with status 0 within ${limit} s: median ${median} ms, longest $(echo "$sorted" | tail -n 1) ms"
else
    echo "0 of $runs ended with status 0 within ${limit} s"
fi
((failed == 0))
