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


def test_macro_unmixes_a_hyperstack_and_opens_the_result(tmp_path, sample_cubes, display):
    _, cube = sample_cubes(2, 64, 64)
    planes = np.stack([np.stack([(cube * s).astype(np.uint16) for s in (0.5, 1.0, 0.7)])] * 2)
    stack = tmp_path / "lambda.tif"
    tifffile.imwrite(stack, np.moveaxis(planes, -1, -3), imagej=True, metadata={"axes": "TZCYX"})
    out = tmp_path / "unmixed.ome.tif"
    argument = f"input={stack} output={out} python={sys.executable} components=2 method=nnls"

    run = subprocess.run(["java", "-jar", str(IMAGEJ), "-batch", str(MACRO), argument], capture_output=True,
                         text=True, timeout=180, env={**os.environ, "DISPLAY": display})

    assert "tolvaran: " + str(out) + " 64x64 components=2 z=3 t=2" in run.stdout, run.stdout + run.stderr
    result = stackio.read_result(out)
    assert result.axes == "TZCYX" and result.abundances.shape == (2, 3, 2, 64, 64)
