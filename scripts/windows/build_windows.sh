#!/usr/bin/env bash
# Cross-builds Tolvaran.exe and the sample-cube tool for 64-bit Windows with
# Debian's MinGW-w64, statically linked, into build-win/ (BUILD_DIR). The
# dependencies come from scripts/windows/windows_deps.sh (cached outside the clone).
# With --tests the unit tests are built too (run them with
# scripts/windows/test_windows.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."

tests=OFF
[[ ${1:-} == --tests ]] && tests=ON
build=${BUILD_DIR:-build-win}

scripts/windows/setup_windows.sh >&2
mapfile -t deps < <(scripts/windows/windows_deps.sh)
((${#deps[@]} == 3)) || { echo "build_windows: the dependency build failed" >&2; exit 1; }
deps_list=$(IFS=';'; echo "${deps[*]}")

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DUNMIX_WINDOWS_DEPS="$deps_list" \
  -DUNMIX_BUILD_HOST=OFF -DBUILD_TESTING=$tests "${launcher[@]}" >/dev/null
if [[ $tests == ON ]]; then
  nice -n 5 cmake --build "$build"
else
  nice -n 5 cmake --build "$build" --target Tolvaran make_sample_cube
fi
x86_64-w64-mingw32-strip -o "$build/Tolvaran-stripped.exe" "$build/src/unmix/Tolvaran.exe"
echo "build_windows: $build/src/unmix/Tolvaran.exe, $build/tools/make_sample_cube.exe"
