#!/usr/bin/env bash
# Measures what the tests and the committed fuzz corpora execute: builds
# everything with gcc --coverage into build/coverage, runs every test
# (ctest: every label, the browser and umockdev tests included, and the
# tests fuzz_corpus.<harness> that replay fuzz/corpus/<harness> through its
# harness, fuzz/replay), then prints the lines and branches executed per
# folder of driver/ and for platform/, host/ and tools/ (branches of
# exception edges left out), the lines of driver/ never executed, and last
# one line `driver: lines N.N% branches N.N%`. Slow; not part of
# scripts/test.sh. Exits non-zero when a test failed (the figures are
# printed all the same).
#
#   scripts/coverage.sh [-jN]     N parallel jobs (default: nproc, at most 8)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
((jobs > 8)) && jobs=8
case "${1:-}" in
  -j[0-9]*) jobs=${1#-j} ;;
  "") ;;
  *) echo "usage: $0 [-jN]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
dpkg -s gcovr >/dev/null 2>&1 || {
  echo "installing: gcovr"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq gcovr
}

build=build/coverage
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBAYERCAM_COVERAGE=ON >/dev/null
cmake --build "$build" -j"$jobs"
# Counts of an earlier run would add to this one's.
find "$build" -name '*.gcda' -delete

failed=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 || failed=1

gcovr --root . --object-directory "$build" -j"$jobs" --exclude-throw-branches \
  --filter 'driver/' --filter 'platform/' --filter 'host/' --filter 'tools/' \
  --json "$build/coverage.json" >/dev/null
python3 - "$build/coverage.json" <<'PY'
import json, sys

files = json.load(open(sys.argv[1]))["files"]
groups = ["driver/adapter", "driver/controls", "driver/pipeline", "driver/streaming", "driver/usb",
          "driver", "platform", "host", "tools"]
totals = {g: [0, 0, 0, 0] for g in groups}  # lines executed, lines, branches taken, branches
never = []  # (file, first line, last line) of driver/ never executed
for f in sorted(files, key=lambda f: f["file"]):
    name = f["file"]
    lines = [l for l in f["lines"] if not l["gcovr/noncode"] and not l["gcovr/excluded"]]
    counts = [sum(l["count"] > 0 for l in lines), len(lines),
              sum(b["count"] > 0 for l in lines for b in l["branches"]),
              sum(len(l["branches"]) for l in lines)]
    for g in groups:
        if name.startswith(g + "/"):
            totals[g] = [a + b for a, b in zip(totals[g], counts)]
    if name.startswith("driver/"):
        for l in lines:
            n = l["line_number"]
            if l["count"] == 0:
                if never and never[-1][0] == name and never[-1][2] == n - 1:
                    never[-1][2] = n
                else:
                    never.append([name, n, n])

def percent(done, of):
    return 100.0 * done / of if of else 100.0

print(f"{'folder':<18} {'lines':>17} {'branches':>17}")
for g in groups:
    l, lt, b, bt = totals[g]
    print(f"{g + '/':<18} {l:>6}/{lt:<6} {percent(l, lt):5.1f}% {b:>6}/{bt:<6} {percent(b, bt):5.1f}%")
print("never executed in driver/:")
for name, first, last in never:
    print(f"  {name}:{first}" + (f"-{last}" if last != first else ""))
l, lt, b, bt = totals["driver"]
print(f"driver: lines {percent(l, lt):.1f}% branches {percent(b, bt):.1f}%")
PY
exit $((failed))
