#!/usr/bin/env bash
# Builds the release tree when needed and runs every benchmark, each program
# pinned to one CPU, writing the JSON of each program and a summary table
# (Markdown) under build/bench-results/, and printing the table.
#
#   bench/run.sh [--cpu N] [--repetitions N] [--min-time SECONDS] [--frames N]
#                [--filter REGEX] [--quick]
#
#   --cpu          the CPU to pin to (default: the last one)
#   --repetitions  repetitions of each benchmark; figures are their medians (default 5;
#                  the real-time streaming runs take 3)
#   --min-time     measured seconds per repetition of a cached benchmark (default 0.2;
#                  cold ones run a fixed 60 frames)
#   --frames       frames of each real-time capture (default 400, 10 s at 40 frames/s)
#   --filter       only the benchmarks whose name matches (Google Benchmark regex)
#   --quick        one repetition, short runs: a smoke test, not figures
#
# Environment: BENCH_BUILD_DIR (default build/release), BENCH_OUT (default
# build/bench-results), BENCH_BUILD_JOBS (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

cpu=$(($(nproc) - 1))
repetitions=5
stream_repetitions=3
min_time=0.2
frames=400
filter=""
while (($#)); do
  case $1 in
    --cpu) cpu=$2; shift 2 ;;
    --repetitions) repetitions=$2; stream_repetitions=$2; shift 2 ;;
    --min-time) min_time=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --quick) repetitions=1; stream_repetitions=1; min_time=0.02; frames=40; shift ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done

build=${BENCH_BUILD_DIR:-build/release}
out=${BENCH_OUT:-build/bench-results}
scripts/install-deps.sh
# The peer's demosaics: a dependency of the benchmarks only, not of the product.
if ! dpkg -s libopencv-dev >/dev/null 2>&1; then
  echo "installing libopencv-dev (the peer of the benchmarks)"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends libopencv-dev
fi
# The same release tree as scripts/test.sh builds.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${BENCH_BUILD_JOBS:-4}" \
  --target pipeline_stages_bench frame_pipeline_bench streaming_bench
mkdir -p "$out"
rm -f "$out"/*.json

run() {  # output name, repetitions, program, arguments...
  local name=$1 reps=$2 program=$3; shift 3
  echo "=== $program $*"
  taskset -c "$cpu" "$build/bench/$program" \
    --benchmark_repetitions="$reps" --benchmark_display_aggregates_only=true \
    --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    ${filter:+--benchmark_filter="$filter"} "$@"
}

run stages "$repetitions" pipeline_stages_bench --benchmark_min_time="$min_time"
run pipeline "$repetitions" frame_pipeline_bench --benchmark_min_time="$min_time"
# One process per preset, so that each peak resident memory is its own.
for preset in Default Refined; do
  if [ -z "$filter" ] || [[ "streaming/$preset/" =~ $filter ]]; then
    filter_saved=$filter
    filter="^streaming/$preset/"
    run "streaming-$preset" "$stream_repetitions" streaming_bench --frames="$frames"
    filter=$filter_saved
  fi
done

python3 bench/report.py "$out"/*.json | tee "$out/summary.md"
echo "JSON and summary in $out/"
