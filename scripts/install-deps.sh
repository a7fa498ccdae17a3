#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
packages=(cmake g++ g++-multilib make libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libcli11-dev
          clang libclang-rt-14-dev g++-mingw-w64-i686 mingw-w64-i686-dev python3
          libboost1.74-dev libcpp-httplib-dev nlohmann-json3-dev libturbojpeg0-dev pkg-config chromium chromium-driver python3-selenium
          libusb-1.0-0-dev umockdev libumockdev-dev)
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
