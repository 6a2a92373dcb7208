"""Tutorial 1: blind unmixing of a lambda stack.

A 32-channel OME-TIFF with three dyes whose spectra we pretend not to know: the stack command line finds the
spectra and the abundances, the view command draws them. Usage: python3 blind_unmixing.py OUTPUT_FOLDER
"""

import subprocess
import sys
from pathlib import Path

import numpy as np
import tifffile

import synthetic
from tolvaran import io

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
rng = np.random.default_rng(1)

# 1. A lambda stack as a microscope would save it: channels with their emission wavelengths, pixel size in µm.
truth = synthetic.abundances()
cube = synthetic.stack(truth, rng)  # height x width x channels
tifffile.imwrite(out / "lambda.ome.tif", np.moveaxis(cube, -1, 0), ome=True, photometric="minisblack",
                 metadata={"axes": "CYX", "Channel": {"EmissionWavelength": synthetic.WAVELENGTHS.tolist()},
                           "PhysicalSizeX": synthetic.PIXEL_UM, "PhysicalSizeY": synthetic.PIXEL_UM,
                           "PhysicalSizeXUnit": "µm", "PhysicalSizeYUnit": "µm"})

# 2. Unmix: three components, non-negative least squares.
subprocess.run([sys.executable, "-m", "tolvaran", "unmix", out / "lambda.ome.tif", "--components", "3",
                "--method", "nnls", "--out", out / "blind.ome.tif"], check=True)

# 3. The pictures and a report.
subprocess.run([sys.executable, "-m", "tolvaran", "view", out / "blind.ome.tif", "--report",
                "--out", out / "blind"], check=True)

# 4. How close the blind spectra came to the truth.
result = io.read_result(out / "blind.ome.tif")
errors = synthetic.angles(result.spectra, synthetic.spectra())
print("components:", ", ".join(result.names))
print("angle to the true spectra (degrees):", ", ".join(f"{a:.1f}" for a in errors))
assert result.abundances.shape == (3, 128, 160)
assert errors.max() < 10, errors
