#!/usr/bin/env bash
# Builds the fuzz harnesses with clang into build/fuzz and runs each one for a
# fixed time on its committed corpus (fuzz/corpus/<harness>), up to four
# harnesses at once (one core each; fewer on a machine with fewer cores).
#
#   fuzz/run.sh [SECONDS] [--fast] [--grow] [HARNESS...]
#
# SECONDS   time per harness (default 20), passed as -max_total_time
# --fast    fuzz with the harnesses built without AddressSanitizer (into
#           build/fuzz-fast; UndefinedBehaviorSanitizer and the stand-in's
#           verifier stay), then replay every corpus entry the run grew
#           under the sanitized build (build/fuzz): a finding there fails
#           the harness too
# --grow    afterwards, minimise (libFuzzer's -merge=1) the committed entries
#           and the new ones into fuzz/corpus/<harness>: the hand-made seeds
#           (the entries not named by their SHA-1) stay, the entries grown
#           before are replaced by the minimised set; then check the bounds
#           of fuzz/corpus_bounds.txt. Without it new entries stay in
#           <build>/corpus.
# HARNESS   run only these (default: all)
#
# Prints one summary line per harness, then "fuzz: N passed, N failed", and
# exits non-zero when any harness found a crash, a sanitizer report, a leak,
# a timeout or a stand-in violation (or a merge failed, or a grown corpus is
# past its bounds). Logs and the inputs that failed are kept under
# <build>/logs and <build>/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
grow=0
fast=0
selected=()
for arg in "$@"; do
  case "$arg" in
    --grow) grow=1 ;;
    --fast) fast=1 ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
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

# max_len: entries longer than this are neither made nor merged.
source fuzz/corpus_bounds.txt

# One harness: fuzz, replay under ASan (--fast), merge (--grow). Writes its
# summary line to $results/<harness> and returns non-zero on a finding.
fuzz_one() {
  local h=$1
  local bin="$build/fuzz/fuzz_$h" seeds="fuzz/corpus/$h" corpus="$build/corpus/$h"
  local artifacts="$build/artifacts/$h" log="$build/logs/$h.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local status=0
  # New entries go into the first folder, outside the repository.
  "$bin" -max_total_time="$seconds" -max_len="$max_len" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?

  local runs speed done_line cov ft corp work replay="" result=ok
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$done_line")
  # The frame harnesses' own units: " frames=N frames/s=R".
  work=$(sed -n 's/^==bayercam-fuzz== work: \([0-9]*\) \([a-z]*\) in [0-9]* s, \([0-9.]*\) .*/ \2=\1 \2\/s=\3/p' "$log" |
    tr -d '\n')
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
  if ((status != 0)); then
    local reason
    reason=$(grep -m1 -oE '==bayercam-fuzz== FAILURE: .*|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer): [^(]*|runtime error: .*' \
      "$log" || echo "exit status $status")
    result="FAILED ($reason; input in $artifacts, log $log)"
  fi
  local merged=""
  if ((grow && status == 0)); then
    # Merged with the sanitized build, whichever build fuzzed: into the
    # hand-made seeds alone, from the entries grown before and the new ones.
    local minimised="$build/minimised/$h" merge_log="$build/logs/$h.merge.log"
    rm -rf "$minimised"
    mkdir -p "$minimised"
    # libFuzzer names the entries it adds by their SHA-1.
    local grown=(-maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}')
    find "$seeds" -maxdepth 1 -type f -regextype posix-extended ! -regex '.*/[0-9a-f]{40}' -exec cp {} "$minimised/" \;
    if "$sanitized/fuzz/fuzz_$h" -merge=1 -max_len="$max_len" -timeout=60 -rss_limit_mb=4096 "$minimised" "$seeds" \
      "$corpus" >"$merge_log" 2>&1; then
      find "$seeds" "${grown[@]}" -delete
      find "$minimised" "${grown[@]}" -exec cp {} "$seeds/" \;
      merged=" committed=$(find "$seeds" -type f | wc -l)"
    else
      status=1
      result="FAILED (merge; log $merge_log)"
    fi
  fi
  echo "fuzz $h: $result runs=${runs:-?} exec/s=${speed:-?}$work time=${seconds}s cov=${cov:-?} ft=${ft:-?}" \
    "corpus=${corp:-?}$replay$merged" >"$results/$h"
  return $status
}

results=$(mktemp -d)
trap 'rm -rf "$probe" "$BAYERCAM_FUZZ_TMP" "$results"' EXIT
# At most four at once, one core each: libFuzzer runs one input at a time.
declare -A pid_of
running=0
for h in "${harnesses[@]}"; do
  if ((running == jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$h" &
  pid_of[$h]=$!
  running=$((running + 1))
done

failed=0
passed_count=0
failed_count=0
summaries=()
for h in "${harnesses[@]}"; do
  if wait "${pid_of[$h]}"; then
    passed_count=$((passed_count + 1))
  else
    failed=1
    failed_count=$((failed_count + 1))
  fi
  summaries+=("$(cat "$results/$h")")
done
if ((grow)); then
  cmake -P fuzz/check_corpus_bounds.cmake || failed=1
fi

echo "--- fuzz summary (${seconds}s each$( ((fast)) && echo ", fast build, corpora replayed under ASan"))"
printf '%s\n' "${summaries[@]}"
echo "fuzz: $passed_count passed, $failed_count failed"
exit $((failed))
