#!/usr/bin/env bash
# Accuracy of the blind spectra in one command: mixes 36 small cubes from the
# measured emission spectra (2 to 4 dyes, well apart, near and with the same
# peak; bright and dim; with pure patches and with impure pixels only; photon
# and read noise), runs BUILD_DIR's Tolvaran, the tolvaran package, scikit-learn's
# NMF, VCA and N-FINDR on each, and writes the angles to the true spectra,
# abundance errors, component counts and times to docs/accuracy.md.
# A few minutes at most on two cores.
# Usage: scripts/accuracy.sh [BUILD_DIR] [more run.py arguments, e.g. --only "3 near"]
# TOLVARAN_SPECTRA_DIR is the folder of *_em.csv curves (default
# ../shared/data/spectra beside the checkout). The package of this checkout is
# installed into VENV (default .venv) first, as scripts/test_python.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-${BUILD_DIR:-build}}")
shift $(($# > 0 ? 1 : 0))
venv=${VENV:-.venv}
python=${PYTHON:-/usr/bin/python3}
program=$build_dir/src/unmix/Tolvaran
[[ -x $program ]] || { echo "missing $program (build it first)" >&2; exit 1; }

[[ -x $venv/bin/python ]] || "$python" -m venv --system-site-packages "$venv"
if command -v ccache >/dev/null; then
  export CMAKE_ARGS="${CMAKE_ARGS:-} -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# Always this checkout's package, never an older one left in the environment.
PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/pip" install --quiet --no-build-isolation --no-index .

exec "$venv/bin/python" bench/accuracy/run.py --program "$program" --command "scripts/accuracy.sh" "$@"
