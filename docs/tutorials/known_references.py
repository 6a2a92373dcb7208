"""Tutorial 2: unmixing with known reference spectra.

When the dyes' emission spectra are known (CSV files of wavelength and intensity, as spectra databases export
them), solve puts them on the stack's channels and solves every pixel for them.
Usage: python3 known_references.py OUTPUT_FOLDER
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
rng = np.random.default_rng(2)

# 1. The stack, and one reference file per dye, sampled every nanometre.
truth = synthetic.abundances()
cube = synthetic.stack(truth, rng)
tifffile.imwrite(out / "lambda.ome.tif", np.moveaxis(cube, -1, 0), ome=True, photometric="minisblack",
                 metadata={"axes": "CYX", "Channel": {"EmissionWavelength": synthetic.WAVELENGTHS.tolist()},
                           "PhysicalSizeX": synthetic.PIXEL_UM, "PhysicalSizeY": synthetic.PIXEL_UM,
                           "PhysicalSizeXUnit": "µm", "PhysicalSizeYUnit": "µm"})
nm = np.arange(380.0, 751.0)
references = []
for name, peak in synthetic.DYES.items():
    path = out / f"{name}.csv"
    path.write_text("wavelength_nm,emission\n" + "\n".join(f"{w:g},{v:.5f}" for w, v in
                                                              zip(nm, synthetic.emission(peak, nm))) + "\n")
    references.append(path)

# 2. Solve for the references.
subprocess.run([sys.executable, "-m", "tolvaran", "solve", out / "lambda.ome.tif", "--spectra", *references,
                "--method", "nnls", "--out", out / "known.ome.tif"], check=True)
subprocess.run([sys.executable, "-m", "tolvaran", "view", out / "known.ome.tif", "--report",
                "--out", out / "known"], check=True)

# 3. The abundances against the truth: each map is the dye's grey value at its peak channel.
result = io.read_result(out / "known.ome.tif")
print("components:", ", ".join(result.names))
for k, name in enumerate(synthetic.DYES):
    found, true = result.abundances[k], truth[..., k]
    error = np.sqrt(np.mean((found - true) ** 2)) / true.max()
    print(f"{name}: RMS error {100 * error:.1f} % of its brightest value")
    assert error < 0.05, (name, error)
