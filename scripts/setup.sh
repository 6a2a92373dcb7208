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
  qt6-base-dev xvfb xauth x11-utils imagemagick xdotool fonts-liberation2
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix gfortran-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev m4 zip unzip
)
# The Windows build compiles its dependencies from Debian's source packages.
sources=/etc/apt/sources.list.d/debian.sources
need_update=0
if [[ $(id -u) -eq 0 && -f $sources ]] && ! grep -q '^Types:.*deb-src' "$sources"; then
  sed -i 's/^Types: deb$/Types: deb deb-src/' "$sources"
  need_update=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((need_update)) && ((${#missing[@]} == 0)); then
  apt-get update -qq
fi
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run this script as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DUNMIX_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR"
