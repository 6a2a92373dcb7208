#!/usr/bin/env bash
# Accuracy and speed of the blind spectra in one command: mixes camera-like
# cubes (20 to 300 photons, offset, read noise, 12 and 16 bits; 2 to 8 dyes
# over 16 to 200 channels; same and near peaks, no pure pixel, broad
# autofluorescence, spectral variability, abundances of real images), runs the
# tolvaran package's refined and fixed searches and the peers (VCA, N-FINDR, a
# minimum-volume simplex, NMF with the Frobenius and the Poisson loss, a
# minimum-volume NMF) on each, raw and offset-subtracted, times them at one
# thread and at all cores, checks the package's fit warning against each
# cube's angle, adds bench/accuracy/camera_bench.py's figures (offset and dark
# frame, 5 to 8 dyes, known plus free, the warning on its own and held-out
# seeds), and writes docs/accuracy.md. About 11 minutes on a busy machine of 15 cores.
# Usage: scripts/bench/accuracy.sh [run.py arguments, e.g. --family "same peak", or
#        --quick --out /tmp/quick.md]
# TOLVARAN_SPECTRA_DIR is the folder of *_em.csv curves (default
# ../shared/data/spectra beside the checkout). The package of this checkout is
# installed into VENV (default .venv) first, as scripts/test/test_python.sh does.
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=${VENV:-.venv}
python=${PYTHON:-/usr/bin/python3}

# The peers get a tuned BLAS, Debian's OpenBLAS, loaded for this run alone:
# the machine's default BLAS (often the reference one) stays as it is. Where
# the package is not installed, it is unpacked into build/openblas.
openblas=/usr/lib/x86_64-linux-gnu/openblas-pthread
if [[ ! -e $openblas/libblas.so.3 ]]; then
  local_root=$PWD/build/openblas
  openblas=$local_root/usr/lib/x86_64-linux-gnu/openblas-pthread
  if [[ ! -e $openblas/libblas.so.3 ]]; then
    download=$(mktemp -d)
    (cd "$download" && apt-get download -qq libopenblas0-pthread)
    mkdir -p "$local_root"
    dpkg -x "$download"/libopenblas0-pthread_*.deb "$local_root"
    rm -rf "$download"
  fi
fi

[[ -x $venv/bin/python ]] || "$python" -m venv --system-site-packages "$venv"
if command -v ccache >/dev/null; then
  export CMAKE_ARGS="${CMAKE_ARGS:-} -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# Always this checkout's package, never an older one left in the environment.
PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/pip" install --quiet --no-build-isolation --no-index .

# OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, where set, hold OpenBLAS to old
# kernels: a benchmark of its speed runs without them (the report names the
# kernel that threadpoolctl sees).
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE LD_LIBRARY_PATH="$openblas${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  "$venv/bin/python" bench/accuracy/run.py --command "scripts/bench/accuracy.sh" "$@"
