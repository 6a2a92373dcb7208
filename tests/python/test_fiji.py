"""The ImageJ macro in fiji/, run by Debian's ImageJ in batch mode on a display of its own."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import tifffile

from tolvaran import io as stackio

MACRO = Path(__file__).resolve().parents[2] / "fiji" / "Tolvaran_Unmix.ijm"
IMAGEJ = Path("/usr/share/java/ij.jar")


@pytest.fixture()
def display():
    if not (IMAGEJ.is_file() and shutil.which("java") and shutil.which("Xvfb")):
        pytest.skip("needs Debian's imagej, java and Xvfb")
    read, write = os.pipe()
    # ImageJ's batch mode still opens AWT windows (its error dialogs among them).
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as pipe:
        number = pipe.readline().strip()
    try:
        yield f":{number}"
    finally:
        server.terminate()
        server.wait()


def _imagej(argument, display, tmp_path):
    """Runs the macro in ImageJ's batch mode, its temporary folder in tmp_path/temp."""
    (tmp_path / "temp").mkdir(exist_ok=True)
    return subprocess.run(["java", f"-Djava.io.tmpdir={tmp_path / 'temp'}", "-jar", str(IMAGEJ), "-batch", str(MACRO),
                           argument], capture_output=True, text=True, timeout=180,
                          env={**os.environ, "DISPLAY": display})


def test_macro_unmixes_a_hyperstack_and_opens_the_result(tmp_path, sample_cubes, display):
    _, cube = sample_cubes(2, 64, 64)
    planes = np.stack([np.stack([(cube * s).astype(np.uint16) for s in (0.5, 1.0, 0.7)])] * 2)
    stack = tmp_path / "lambda.tif"
    tifffile.imwrite(stack, np.moveaxis(planes, -1, -3), imagej=True, metadata={"axes": "TZCYX", "unit": "um"},
                     resolution=(1 / 0.25, 1 / 0.25))
    out = tmp_path / "unmixed.ome.tif"
    argument = f"input={stack} output={out} python={sys.executable} components=2 method=nnls"

    run = _imagej(argument, display, tmp_path)

    assert run.returncode == 0, run.stdout + run.stderr
    assert "tolvaran: " + str(out) + " 64x64 components=2 z=3 t=2" in run.stdout, run.stdout + run.stderr
    result = stackio.read_result(out)
    assert result.axes == "TZCYX" and result.abundances.shape == (2, 3, 2, 64, 64)
    # Opened with the input's pixel size and the result's channel names.
    assert f"tolvaran: pixel 0.25 x 0.25 µm; channels {', '.join(result.names)}" in run.stdout, run.stdout


def test_wavelengths_come_from_the_original_when_imagej_drops_them(tmp_path, sample_cubes, display):
    # Plain ImageJ opens an OME-TIFF's planes without its EmissionWavelength; the saved copy has none.
    _, cube = sample_cubes(2, 64, 64)
    stack = tmp_path / "lambda.ome.tif"
    wavelengths = 410.0 + 9.0 * np.arange(32)
    tifffile.imwrite(stack, np.moveaxis(cube, -1, 0), ome=True, photometric="minisblack",
                     metadata={"axes": "CYX", "Channel": {"EmissionWavelength": wavelengths.tolist()}})
    out = tmp_path / "unmixed.ome.tif"

    run = _imagej(f"input={stack} output={out} python={sys.executable} components=2 method=nnls", display, tmp_path)

    assert run.returncode == 0, run.stdout + run.stderr
    result = stackio.read_result(out)
    np.testing.assert_array_equal(result.wavelengths, wavelengths)
    assert all(name.endswith(" nm") for name in result.names), result.names
    assert "channels " + ", ".join(result.names) in run.stdout


@pytest.mark.parametrize("case, reason", [
    ("dark", "tolvaran failed: tolvaran: error: the search found no spectra"),
    ("no-python", "tolvaran failed: could not run {python}"),
    ("no-input", "tolvaran failed: no input stack {stack}"),
])
def test_a_failure_says_why_and_ends_with_a_status_other_than_0(tmp_path, display, case, reason):
    stack = tmp_path / "dark.tif"
    tifffile.imwrite(stack, np.zeros((32, 32, 32), np.uint16), imagej=True, metadata={"axes": "CYX"})
    python = tmp_path / "no-such-python" if case == "no-python" else sys.executable
    given = tmp_path / "missing.tif" if case == "no-input" else stack
    out = tmp_path / "unmixed.ome.tif"

    run = _imagej(f"input={given} output={out} python={python} components=2 method=nnls", display, tmp_path)

    assert run.returncode != 0, run.stdout + run.stderr
    assert reason.format(python=python, stack=given) in run.stdout, run.stdout + run.stderr
    assert not out.exists()


def test_each_run_writes_a_folder_of_its_own(tmp_path, sample_cubes, display):
    _, cube = sample_cubes(2, 64, 64)
    stack = tmp_path / "lambda.tif"
    tifffile.imwrite(stack, np.moveaxis(cube, -1, 0), imagej=True, metadata={"axes": "CYX"})
    argument = f"input={stack} python={sys.executable} components=2 method=nnls"

    outputs = []
    for _ in range(2):
        run = _imagej(argument, display, tmp_path)
        assert run.returncode == 0, run.stdout + run.stderr
        outputs.append(Path(run.stdout.split("tolvaran: ", 1)[1].split(" ", 1)[0]))

    assert outputs[0] != outputs[1] and all(o.is_file() for o in outputs)
    folders = sorted(p.name for p in (tmp_path / "temp").iterdir() if p.name.startswith("tolvaran-"))
    assert len(folders) == 2 and all(p.parent.name in folders for p in outputs)
    # The time is written whole, not as 1.7990E12.
    assert all("E" not in name for name in folders), folders
