"""Tutorial 2: unmixing with known reference spectra, and with one component found beside them.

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

# 4. Known plus free: only two references are known; the third dye (here the red one, as an unlisted dye or
#    autofluorescence would be) is found blind beside them, and all three are solved together.
free = subprocess.run([sys.executable, "-m", "tolvaran", "unmix", out / "lambda.ome.tif", "--spectra",
                       *references[:2], "--free", "1", "--out", out / "free.ome.tif"],
                      check=True, capture_output=True, text=True)
print(free.stdout.strip())
subprocess.run([sys.executable, "-m", "tolvaran", "view", out / "free.ome.tif", "--report",
                "--out", out / "free"], check=True)
result = io.read_result(out / "free.ome.tif")
print("components:", ", ".join(result.names))
found_spectrum = np.asarray(result.spectra)[:, 2]
print(f"the free component is {synthetic.angles(found_spectrum[:, None], synthetic.spectra()[:, 2:])[0]:.1f} deg"
      " from the red dye's spectrum")
for k, name in enumerate(synthetic.DYES):
    found, true = result.abundances[k], truth[..., k]
    error = np.sqrt(np.mean((found - true) ** 2)) / true.max()
    print(f"{name}: RMS error {100 * error:.1f} % of its brightest value")
    assert error < 0.05, (name, error)
