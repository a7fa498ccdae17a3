#!/usr/bin/env bash
# Runs a build's tests over and over on a few cores that a busy loop on each
# also keeps busy, so that a test that holds only on an idle machine shows
# itself. Each test runs until it fails, at most REPEATS times.
#
#   stress/loaded.sh BUILD_DIR [REPEATS] [ctest options...]
#   stress/loaded.sh build/release 20
#   stress/loaded.sh build/tsan 4 -L 'driver_tests|reliability_tests'
#
# CORES (default 0-3) are the cores the tests and the busy loops share; the
# tests run as many at once as there are cores. The ctest log is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: stress/loaded.sh BUILD_DIR [REPEATS] [ctest options...]}
repeats=${2:-20}
shift $(($# > 1 ? 2 : 1))
cores=${CORES:-0-3}
list=$(taskset -c "$cores" nproc)

hogs=()
trap 'kill "${hogs[@]}" 2>/dev/null || true' EXIT
for core in $(taskset -c "$cores" python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))'); do
  taskset -c "$core" sh -c 'while :; do :; done' &
  hogs+=($!)
done
export TSAN_OPTIONS=${TSAN_OPTIONS:-"halt_on_error=1 second_deadlock_stack=1"}
start=$SECONDS
status=0
taskset -c "$cores" ctest --test-dir "$build" -j"$list" --timeout 600 --repeat until-fail:"$repeats" \
  --output-on-failure "$@" || status=$?
echo "loaded.sh: $build, each test up to $repeats times on cores $cores beside a busy loop on each:" \
  "exit $status after $((SECONDS - start)) s"
exit $status
