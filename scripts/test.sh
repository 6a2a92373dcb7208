#!/usr/bin/env bash
# Sets up, builds and runs every test. Exit status 0 only when all pass.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Qt's offscreen platform lets the window program's tests run without a display.
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
ctest --test-dir build --output-on-failure -j2
