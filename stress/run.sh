#!/usr/bin/env bash
# Runs the long versions of the reliability programmes: allocation failure
# over 200 seeds per rate, bus chaos at 15000 transfers per fault rate, 200
# unplug rounds per point (1000 in all), 28 request storms of 30 s, and the
# 10-minute soak of each pipeline, then the 30-minute memory soak of
# `bayercam serve` (stress/serve_soak.py). One after the other that is close
# to two and a half hours; with --parallel each runs in its own process at
# once (about 30 minutes on a machine with cores to spare, the serve soak the
# longest). The figures of the run are printed at the end and kept with the
# whole log in build/stress/stress.log.
#
#   stress/run.sh                         everything, one programme at a time
#   stress/run.sh --parallel              everything, the programmes side by side
#   stress/run.sh --serve [MINUTES]       the serve soak alone (30 minutes unless told)
#   stress/run.sh --gtest_filter='Soak*'  one programme (any GoogleTest option)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/stress
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target stress bayercam
log="$build/stress.log"
serve_soak=(python3 stress/serve_soak.py "$build/tools/bayercam")
status=0
if [[ "${1:-}" == --serve ]]; then
  "${serve_soak[@]}" "${2:-30}" 2>&1 | tee "$log" || status=$?
elif [[ "${1:-}" == --parallel ]]; then
  shift
  programmes=('*AllocationFailure*' 'EachTransferFault/BusChaos*' 'UnplugPoints/Removal*' 'RequestStorm*'
              'Pipelines/Soak*')
  # And one process for everything else.
  rest=$(IFS=:; echo "${programmes[*]}")
  programmes+=("*-$rest")
  pids=()
  for i in "${!programmes[@]}"; do
    "$build/stress/stress" --gtest_filter="${programmes[$i]}" "$@" > "$log.$i" 2>&1 &
    pids+=($!)
  done
  "${serve_soak[@]}" > "$log.${#programmes[@]}" 2>&1 &
  pids+=($!)
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  cat "$log".[0-9]* > "$log"
  rm -f "$log".[0-9]*
else
  "$build/stress/stress" "$@" 2>&1 | tee "$log" || status=$?
  if (($# == 0)); then
    "${serve_soak[@]}" 2>&1 | tee -a "$log" || status=1
  fi
fi
echo
echo "=== figures (also in $log)"
grep -F '[ figures  ]' "$log" || true
grep -E '^\[  (PASSED|FAILED) |^serve soak: ' "$log" || true
exit "$status"
