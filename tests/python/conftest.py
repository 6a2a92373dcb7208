"""Shared fixtures: the programs the test command names, and sample cubes.

TOLVARAN_PROGRAM      the Tolvaran program of the same checkout
TOLVARAN_SAMPLE_TOOL  its make_sample_cube
TOLVARAN_SPECTRA_DIR  real emission spectra (default shared/data/spectra beside
                      the main checkout); tests that take spectra_dir run on
                      them when present and always on synthetic spectra
"""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]


def _program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set (scripts/test/test_python.sh sets it)")
    if not os.access(path, os.X_OK):
        pytest.fail(f"{variable}={path} is no program")
    return path


@pytest.fixture(scope="session")
def tolvaran_program():
    return _program("TOLVARAN_PROGRAM")


@pytest.fixture(scope="session")
def sample_cubes(tmp_path_factory):
    """make_sample_cube(k, width=512, height=512) -> (folder, cube as (H, W, C) uint16)."""
    tool = _program("TOLVARAN_SAMPLE_TOOL")
    made = {}

    def make(k, width=512, height=512):
        key = (k, width, height)
        if key not in made:
            folder = tmp_path_factory.mktemp(f"k{k}-{width}x{height}")
            subprocess.run([tool, "-n", str(k), "-x", str(width), "-y", str(height), str(folder)],
                           check=True, stdout=subprocess.DEVNULL)
            cube = np.fromfile(folder / "cube.raw", dtype="<u2").reshape(height, width, 32)
            made[key] = (folder, cube)
        return made[key]

    return make


def _shared_spectra():
    if "TOLVARAN_SPECTRA_DIR" in os.environ:
        return Path(os.environ["TOLVARAN_SPECTRA_DIR"])
    # A worktree's main checkout is where its git folder lives.
    common = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--path-format=absolute", "--git-common-dir"],
                            capture_output=True, text=True).stdout.strip()
    main = Path(common).parent if common else ROOT
    return main.parent / "shared" / "data" / "spectra"


# Emission-like curves (a fast rise, a long red tail) at these dyes' peaks,
# over ranges as ragged as published exports: name -> (peak, first, last nm).
SYNTHETIC_DYES = {"dapi": (461, 384, 669), "egfp": (507, 463, 700), "mcherry": (610, 550, 800)}


def _write_synthetic_spectra(folder):
    for name, (peak, first, last) in SYNTHETIC_DYES.items():
        nm = np.arange(first, last + 1, dtype=np.float64)
        # Skewed (log-normal in nm) with a shoulder, scaled to a peak of 1 with 4 decimals.
        curve = np.exp(-0.5 * (np.log((nm - first + 5) / (peak - first + 5)) / 0.18) ** 2)
        curve += 0.35 * np.exp(-0.5 * ((nm - peak - 30) / 14) ** 2)
        curve /= curve.max()
        rows = "\n".join(f"{int(w)},{v:.4f}" for w, v in zip(nm, curve))
        (folder / f"{name}_em.csv").write_text("wavelength_nm,emission\n" + rows + "\n")
    return folder


@pytest.fixture(scope="session", params=["synthetic", "real"])
def spectra_dir(request, tmp_path_factory):
    """Emission spectra as CSV files named NAME_em.csv: synthetic ones always, real ones when present."""
    if request.param == "synthetic":
        return _write_synthetic_spectra(tmp_path_factory.mktemp("synthetic-spectra"))
    folder = _shared_spectra()
    if not (folder / "egfp_em.csv").is_file():
        pytest.skip(f"no real spectra in {folder}")
    return folder


@pytest.fixture(scope="session")
def cli():
    """python3 -m tolvaran with these arguments -> (exit status, stdout, stderr)."""

    def run(*args):
        done = subprocess.run([sys.executable, "-m", "tolvaran", *map(str, args)], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, done.stderr

    return run
