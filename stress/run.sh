#!/usr/bin/env bash
# Runs the long versions of the reliability programmes: allocation failure
# over many seeds, bus chaos at 15000 transfers per fault rate, 20 unplug
# rounds per point, 4 request storms of 30 s, and the 10-minute soak of each
# pipeline. Takes about 40 minutes; the figures of the run are printed at
# the end and kept with the whole log in build/stress/stress.log.
#
#   stress/run.sh                         everything
#   stress/run.sh --gtest_filter='Soak*'  one programme (any GoogleTest option)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/stress
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target stress
log="$build/stress.log"
status=0
"$build/stress/stress" "$@" 2>&1 | tee "$log" || status=$?
echo
echo "=== figures (also in $log)"
grep -F '[ figures  ]' "$log" || true
grep -E '^\[  (PASSED|FAILED) ' "$log" || true
exit "$status"
