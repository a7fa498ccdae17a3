#!/usr/bin/env bash
# Profiles one real-time capture of streaming_bench with perf (call graphs
# through DWARF) and prints where the CPU time of a streamed frame goes, per
# thread and part (bench/perf_breakdown.py).
#
#   bench/profile.sh [--cpu N] [--frames N] [--preset Default|Refined] [--frequency HZ]
#
#   --cpu        the CPU to pin to (default: the last one)
#   --frames     frames of the capture (default 800)
#   --preset     the streaming preset (default Default)
#   --frequency  samples per second of CPU time (default 250: DWARF call graphs are
#                costly to take, and at higher rates perf's own work inflates the figures)
#
# Writes build/bench-results/profile-PRESET.data and .md; BENCH_BUILD_DIR and BENCH_OUT
# as for run.sh. perf comes from Debian's linux-perf, installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

cpu=$(($(nproc) - 1))
frames=800
preset=Default
frequency=250
while (($#)); do
  case $1 in
    --cpu) cpu=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    --frequency) frequency=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "profile.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
done

build=${BENCH_BUILD_DIR:-build/release}
out=${BENCH_OUT:-build/bench-results}
if ! command -v perf >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq linux-perf
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${BENCH_BUILD_JOBS:-4}" --target streaming_bench
mkdir -p "$out"
data="$out/profile-$preset.data"
json="$out/profile-$preset.json"
perf record -q -o "$data" -F "$frequency" --call-graph dwarf,65528 -- \
  taskset -c "$cpu" "$build/bench/streaming_bench" --frames="$frames" \
  --benchmark_filter="^streaming/$preset/" --benchmark_out="$json" --benchmark_out_format=json >/dev/null
delivered=$(python3 -c 'import json, sys; print(int(json.load(open(sys.argv[1]))["benchmarks"][0]["delivered"]))' \
  "$json")
perf script -i "$data" -F comm,tid,period,ip,sym 2>/dev/null |
  python3 bench/perf_breakdown.py --frames "$delivered" | tee "$out/profile-$preset.md"
echo "profile of $delivered frames in $data, table in $out/profile-$preset.md"
