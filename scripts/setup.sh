#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (as root) and builds it in
# release mode into build/. Safe to run again: it installs only what is
# missing and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libtiff-dev libgmp-dev liblapack-dev
  libtbb-dev zlib1g-dev libglx-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libxcb1-dev xvfb xauth x11-utils imagemagick xdotool wmctrl openbox fonts-liberation2
  clang libclang-rt-14-dev clang-format
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel pybind11-dev
  python3-numpy python3-tifffile python3-tqdm python3-pytest python3-scipy python3-sklearn python3-threadpoolctl python3-skimage imagej
  python3-dask python3-distributed python3-zarr
  python3-sphinx python3-numpydoc python3-myst-parser python3-matplotlib chromium
)
scripts/setup/install_packages.sh "${packages[@]}"

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DUNMIX_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR"
