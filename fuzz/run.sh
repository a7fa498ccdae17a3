#!/usr/bin/env bash
# Builds the fuzz harnesses with clang into build/fuzz and runs each one for a
# fixed time on its committed corpus (fuzz/corpus/<harness>).
#
#   fuzz/run.sh [SECONDS] [--fast] [--merge] [HARNESS...]
#
# SECONDS   time per harness (default 20), passed as -max_total_time
# --fast    fuzz with the harnesses built without AddressSanitizer (into
#           build/fuzz-fast; UndefinedBehaviorSanitizer and the stand-in's
#           verifier stay), then replay every corpus entry the run grew
#           under the sanitized build (build/fuzz): a finding there fails
#           the harness too
# --merge   afterwards, merge the new corpus entries that add coverage into
#           fuzz/corpus/<harness> (otherwise they stay in <build>/corpus)
# HARNESS   run only these (default: all)
#
# Prints one summary line per harness, then "fuzz: N passed, N failed", and
# exits non-zero when any harness found a crash, a sanitizer report, a leak,
# a timeout or a stand-in violation (or a merge failed). Logs and the inputs
# that failed are kept under <build>/logs and <build>/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
merge=0
fast=0
selected=()
for arg in "$@"; do
  case "$arg" in
    --merge) merge=1 ;;
    --fast) fast=1 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    ''|*[!0-9]*) selected+=("$arg") ;;
    *) seconds=$arg ;;
  esac
done

all=(data_intersection stream_format property_requests calibration_files registry_store registry_values
     config_descriptor frame_stream web_api)
if ((${#selected[@]})); then harnesses=("${selected[@]}"); else harnesses=("${all[@]}"); fi
for h in "${harnesses[@]}"; do
  [[ " ${all[*]} " == *" $h "* ]] || { echo "unknown harness: $h (one of: ${all[*]})" >&2; exit 2; }
done

# --------------------------------------------------------------- toolchain
scripts/install-deps.sh
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
if ! command -v clang++ >/dev/null || ! clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "installing: clang libclang-rt-dev"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang libclang-rt-dev
fi

# ------------------------------------------------------------------- build
# The sanitized build always: it is the one fuzzed by default, and the one
# a fast run's corpus is replayed under.
sanitized=build/fuzz
jobs=$(nproc)
((jobs > 4)) && jobs=4
configure_and_build() {
  # With the tools: the router harness links the tool's library (only the
  # harnesses are built).
  cmake -S . -B "$1" -DBAYERCAM_FUZZ=ON -DBAYERCAM_FUZZ_FAST="$2" -DBAYERCAM_TOOLS=ON -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$1" --target bayercam_fuzzers -j"$jobs"
}
configure_and_build "$sanitized" OFF
build=$sanitized
if ((fast)); then
  build=build/fuzz-fast
  configure_and_build "$build" ON
fi

# --------------------------------------------------------------------- run
# Scratch files of the harnesses (system root, registry store) go to a
# folder of this run only.
scratch_base=/tmp
[ -d /dev/shm ] && scratch_base=/dev/shm
export BAYERCAM_FUZZ_TMP
BAYERCAM_FUZZ_TMP=$(mktemp -d "$scratch_base/bayercam-fuzz-run-XXXXXX")
trap 'rm -rf "$probe" "$BAYERCAM_FUZZ_TMP"' EXIT

failed=0
passed_count=0
failed_count=0
summaries=()
for h in "${harnesses[@]}"; do
  bin="$build/fuzz/fuzz_$h"
  seeds="fuzz/corpus/$h"
  corpus="$build/corpus/$h"
  artifacts="$build/artifacts/$h"
  log="$build/logs/$h.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  status=0
  # New entries go into the first folder, outside the repository.
  "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$done_line")
  replay=""
  if ((fast && status == 0)); then
    # Every entry the run added, once, under AddressSanitizer. A failing
    # entry is kept under the sanitized build's artifacts.
    log="$sanitized/logs/$h.replay.log"
    artifacts="$sanitized/artifacts/$h"
    mkdir -p "$artifacts" "$(dirname "$log")"
    "$sanitized/fuzz/fuzz_$h" -runs=0 -timeout=60 -rss_limit_mb=4096 -artifact_prefix="$artifacts/" "$corpus" \
      >"$log" 2>&1 || status=$?
    replay=" replayed=$(find "$corpus" -type f | wc -l)"
  fi
  result=ok
  if ((status != 0)); then
    failed=1
    failed_count=$((failed_count + 1))
    reason=$(grep -m1 -oE '==bayercam-fuzz== FAILURE: .*|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer): [^(]*|runtime error: .*' \
      "$log" || echo "exit status $status")
    result="FAILED ($reason; input in $artifacts, log $log)"
  else
    passed_count=$((passed_count + 1))
  fi
  summary="fuzz $h: $result runs=${runs:-?} exec/s=${speed:-?} time=${seconds}s cov=${cov:-?} ft=${ft:-?} corpus=${corp:-?}$replay"
  echo "$summary"
  summaries+=("$summary")

  if ((merge && status == 0)); then
    # Merged with the sanitized build, whichever build fuzzed.
    "$sanitized/fuzz/fuzz_$h" -merge=1 -timeout=60 -rss_limit_mb=4096 "$seeds" "$corpus" >"$build/logs/$h.merge.log" 2>&1 ||
      { echo "fuzz $h: merge FAILED (log $build/logs/$h.merge.log)"; failed=1; }
  fi
done

echo "--- fuzz summary (${seconds}s each$( ((fast)) && echo ", fast build, corpora replayed under ASan"))"
printf '%s\n' "${summaries[@]}"
echo "fuzz: $passed_count passed, $failed_count failed"
exit $((failed))
