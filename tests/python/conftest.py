"""Shared fixtures: the programs the test command names, and sample cubes.

TOLVARAN_PROGRAM      the Tolvaran program of the same checkout
TOLVARAN_SAMPLE_TOOL  its make_sample_cube
TOLVARAN_SPECTRA_DIR  real emission spectra (default ../shared/data/spectra
                      beside the checkout); tests that need them skip without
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
        pytest.skip(f"{variable} is not set (scripts/test_python.sh sets it)")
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


@pytest.fixture(scope="session")
def spectra_dir():
    folder = Path(os.environ.get("TOLVARAN_SPECTRA_DIR", ROOT.parent / "shared" / "data" / "spectra"))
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
