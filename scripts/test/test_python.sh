#!/usr/bin/env bash
# Installs the Python package tolvaran from this checkout into a virtual
# environment (offline: Debian's numpy, tifffile, tqdm, setuptools through
# --system-site-packages) and runs its tests against BUILD_DIR's Tolvaran
# and make_sample_cube.
# Usage: scripts/test/test_python.sh [BUILD_DIR] [more pytest arguments]
# VENV (default .venv) is the environment, made by PYTHON (default Debian's
# /usr/bin/python3) when it is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=$(realpath "${1:-${BUILD_DIR:-build}}")
shift $(($# > 0 ? 1 : 0))
venv=${VENV:-.venv}
python=${PYTHON:-/usr/bin/python3}
for program in src/unmix/Tolvaran tools/make_sample_cube; do
  [[ -x $build_dir/$program ]] || { echo "missing $build_dir/$program (build it first)" >&2; exit 1; }
done

[[ -x $venv/bin/python ]] || "$python" -m venv --system-site-packages "$venv"
if command -v ccache >/dev/null; then
  export CMAKE_ARGS="${CMAKE_ARGS:-} -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# --no-index: an install that would need the network fails instead of waiting for it.
PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/pip" install --quiet --no-build-isolation --no-index .

TOLVARAN_PROGRAM=$build_dir/src/unmix/Tolvaran \
TOLVARAN_SAMPLE_TOOL=$build_dir/tools/make_sample_cube \
  "$venv/bin/python" -m pytest -p no:cacheprovider tests/python "$@"
