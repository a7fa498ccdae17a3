#!/usr/bin/env bash
# Builds bayercam and captures frames from the simulated camera into a folder.
# Extra arguments go to `bayercam capture`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --capture
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target bayercam
build/release/tools/bayercam capture --count 10 -o captures "$@"
