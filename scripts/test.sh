#!/usr/bin/env bash
# Checks the formatting of the last commit's C++ files, then sets up, builds
# and runs every test: the release build, the whole suite again under the
# address and undefined-behaviour sanitizers, each fuzz target for a
# bounded time, and the Windows builds of both programs under Wine. Exit
# status 0 only when all of it passes.
# FUZZ_SECONDS (default 30) bounds each fuzz target; 0 skips fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
# Formatting first: it takes seconds, the builds take many minutes.
echo "== format (C++ files changed by the last commit)"
scripts/setup/install_packages.sh clang-format
scripts/test/check_format.sh
scripts/setup.sh
# Qt's offscreen platform lets the window program's tests run without a display;
# the tests labelled x11 run on a display of their own (scripts/test/x11_tests.sh).
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

echo "== tests (release build)"
ctest --test-dir build --output-on-failure -j2 -LE x11
scripts/test/x11_tests.sh build

echo "== Python package (release build's programs)"
scripts/test/test_python.sh build
echo "== Python wheel (built offline, installed into a fresh environment)"
scripts/test/test_wheel.sh build
echo "== manual (Sphinx, warnings as errors; its examples as doctests)"
scripts/docs/build_docs.sh

echo "== tests (address and undefined-behaviour sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DUNMIX_SANITIZE=ON -DUNMIX_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
# The program handles a refused allocation itself (a null block or
# std::bad_alloc, then its message); the sanitizer must refuse it the same way
# instead of aborting on a size it cannot serve.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ctest --test-dir build-asan --output-on-failure -j2 -LE x11
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  scripts/test/x11_tests.sh build-asan

fuzz_seconds=${FUZZ_SECONDS:-30}
if [[ "$fuzz_seconds" != 0 ]]; then
  echo "== fuzzing (${fuzz_seconds}s per target)"
  scripts/test/fuzz.sh "$fuzz_seconds"
fi

# The Windows builds, cross-built here and tested under Wine. The first run
# on a machine cross-builds the dependencies (cached outside the clone).
echo "== Windows: Tolvaran.exe under Wine"
windows_started=$SECONDS
# Brisvane's packages first: 32-bit Wine, where this kernel runs it, is
# installed before any Wine prefix is made.
scripts/windows/setup_brisvane_windows.sh
scripts/windows/setup_windows.sh
scripts/windows/test_windows.sh
echo "== Windows: Brisvane.exe under Wine"
brisvane_started=$SECONDS
scripts/windows/test_brisvane_windows.sh
echo "== Brisvane's Windows part: $((SECONDS - brisvane_started)) s"
echo "== Windows parts: $((SECONDS - windows_started)) s; all tests: $SECONDS s"
