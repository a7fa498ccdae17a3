#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
#   scripts/install-deps.sh            everything scripts/test.sh builds and runs
#   scripts/install-deps.sh --capture  only what building and running bayercam needs
set -euo pipefail
# The tool, and what configuring the project looks for (the test libraries, umockdev).
packages=(cmake g++ make pkg-config libpng-dev libcli11-dev libturbojpeg0-dev libusb-1.0-0-dev
          libboost1.74-dev libcpp-httplib-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev libbenchmark-dev umockdev libumockdev-dev)
# The other builds of the tests (i686, sanitizers, the Windows cross builds for x86 and x64 with
# their test signature), the page in Chromium, and the GStreamer element with the programs its tests
# run (gst-launch-1.0, x264enc, mp4mux, the device monitor, ffmpeg and ffprobe).
test_packages=(g++-multilib clang libclang-rt-14-dev g++-mingw-w64-i686 mingw-w64-i686-dev
               g++-mingw-w64-x86-64 mingw-w64-x86-64-dev osslsigncode openssl
               python3 chromium chromium-driver python3-selenium
               libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
               gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-base-apps ffmpeg)
case "${1:-}" in
  --capture) ;;
  "") packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [--capture]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
