#!/usr/bin/env bash
# Builds and runs every test four ways: optimised; AddressSanitizer with
# UndefinedBehaviorSanitizer; ThreadSanitizer (the programs that run
# threads); and a 32-bit (i686) build of the driver, the stand-in and their
# tests. Each of the four replays the committed fuzz corpora (fuzz_corpus,
# and the kept camera's test in fuzz_tests). The driver through libusb
# (usb_tests, under umockdev) runs in the optimised and the AddressSanitizer
# builds. First cross-builds the driver into bayercam.sys for x86 and for
# x64 and checks each binary; each binary then runs on the stand-in in the
# Linux build of its architecture (binary_tests: the x64 one in the
# optimised and the AddressSanitizer builds, the x86 one in the 32-bit
# build). Then runs each fuzz harness for a short fixed time on its corpus.
# Build folders go under build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

run() {  # name, test programs ('' = all), cmake options...
  local name=$1 programs=$2; shift 2
  echo "=== $name"
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  local targets=()
  for p in $programs; do targets+=(--target "$p"); done
  cmake --build "build/$name" -j"$jobs" "${targets[@]}"
  local labels=""
  [ -n "$programs" ] && labels=$(echo "$programs" | tr ' ' '|')
  ctest --test-dir "build/$name" --output-on-failure -j"$jobs" --timeout 600 ${labels:+-L "$labels"}
}

windows() {  # name, toolchain: bayercam.sys stripped and signed, then scripts/check-pe.py on it
  echo "=== $1"
  cmake -S . -B "build/$1" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$2.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "build/$1" -j"$jobs"
}
windows windows mingw-w64-i686
windows windows-x64 mingw-w64-x86_64
# bayercam.sys itself, loaded into the Linux build of its architecture, under
# the suites that reach the driver only as the platform would
# (docs/windows.md); the x86-64 tool makes the pictures they are compared with.
x64_binary=(-DBAYERCAM_WINDOWS_BINARY="$PWD/build/windows-x64/windows/bayercam.sys"
  -DBAYERCAM_X64_TOOL="$PWD/build/release/tools/bayercam")
x86_binary=(-DBAYERCAM_WINDOWS_BINARY="$PWD/build/windows/windows/bayercam.sys"
  -DBAYERCAM_X64_TOOL="$PWD/build/release/tools/bayercam")

run release '' "${x64_binary[@]}"
# Sanitizer builds: light optimisation and line tables only, to keep CI short.
sanitized=(-DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1")
run asan 'platform_tests pipeline_tests driver_tests sim_tests fuzz_tests fuzz_corpus host_tests tool_tests usb_tests gst_tests binary_tests' -DBAYERCAM_SANITIZE=address,undefined \
  "${sanitized[@]}" "${x64_binary[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run tsan 'platform_tests driver_tests sim_tests fuzz_tests fuzz_corpus host_tests reliability_tests tool_tests' -DBAYERCAM_SANITIZE=thread "${sanitized[@]}"
run i686 'platform_tests pipeline_tests driver_tests fuzz_tests fuzz_corpus binary_tests' -DBAYERCAM_M32=ON \
  -DBAYERCAM_TOOLS=OFF "${x86_binary[@]}"
fuzz/run.sh 8
echo "all test builds passed"
