#!/usr/bin/env bash
# Builds the Windows executables with their unit tests and tests them under
# Wine: the unit tests through ctest (Wine as the cross-compiling emulator),
# whole runs compared with the Linux build (build/, built first), and the
# packaged zip run from a fresh Wine prefix. One persistent wineserver
# serves the whole run. Prints the time of each part.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/windows/wine_env.sh
source scripts/windows/wine_env.sh
linux=${LINUX_TOLVARAN:-build/src/unmix/Tolvaran}
[[ -x $linux ]] || { echo "test_windows: the Linux build ($linux) is needed first" >&2; exit 1; }

started=$SECONDS
lap() { echo "== $1: $((SECONDS - lap_start)) s"; lap_start=$SECONDS; }
lap_start=$SECONDS

echo "== wine_run.sh against stand-in loaders"
scripts/windows/test_wine_run.sh
echo "== Windows dependencies and build"
scripts/windows/build_windows.sh >/dev/null
lap "dependencies and executables"

wine_start
trap wine_stop EXIT
lap "Wine prefix and server"

# The test programs list their tests under Wine as they are built.
BUILD_DIR=build-win scripts/windows/build_windows.sh --tests >/dev/null
lap "unit tests built"

echo "== unit tests under Wine"
ctest --test-dir build-win --output-on-failure -j2
lap "unit tests"

echo "== a run ended by SIGKILL, SIGTERM, SIGINT under Wine"
scripts/windows/windows_kill_check.sh build-win/src/unmix/Tolvaran.exe
lap "ended runs"

echo "== whole runs: Windows build against the Linux build"
rm -rf build-win/same
scripts/windows/windows_same_outputs.sh "$linux" build-win/src/unmix/Tolvaran.exe build-win/same
lap "whole runs"

echo "== package"
scripts/windows/package_windows.sh >/dev/null
scripts/windows/test_windows_package.sh
lap "package"
echo "== Windows part: $((SECONDS - started)) s"
